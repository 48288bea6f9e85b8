/*
 * Converts bytes to UTF-8 with one iconv call into a buffer sized for the worst case.
 */
#include "platform/dicom/code_page.h"

#include <cstdint>

#include <iconv.h>

namespace tavrinox::dicom {

std::optional<std::string> decode_code_page(std::string_view bytes, CodePage page)
{
    std::string input{bytes};
    // The longest UTF-8 sequence has four bytes, so even one input byte per character fits.
    std::string output(bytes.size() * 4, '\0');
    char* from = input.data();
    char* to = output.data();
    std::size_t unread = input.size();
    std::size_t room = output.size();

    iconv_t converter = iconv_open("UTF-8", page.name);
    if (reinterpret_cast<std::intptr_t>(converter) == -1)
        return std::nullopt;
    iconv(converter, &from, &unread, &to, &room);
    iconv_close(converter);
    // Input is left over when iconv stopped at an invalid or incomplete sequence.
    if (unread != 0)
        return std::nullopt;
    output.resize(output.size() - room);
    return output;
}

} // namespace tavrinox::dicom
