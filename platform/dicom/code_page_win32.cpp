/*
 * Converts bytes to UTF-8 by way of UTF-16, which is the form Windows decodes code pages to.
 */
#include "platform/dicom/code_page.h"

#include <windows.h>

#include "platform/text/utf16.h"

namespace tavrinox::dicom {

std::optional<std::string> decode_code_page(std::string_view bytes, CodePage page)
{
    std::u16string wide(bytes.size(), u'\0');
    const int size = static_cast<int>(bytes.size());
    const int length = MultiByteToWideChar(page.number, MB_ERR_INVALID_CHARS, bytes.data(), size,
                                           reinterpret_cast<wchar_t*>(wide.data()), size);
    // Zero means failure, which invalid bytes cause and empty input as well.
    if (length <= 0)
        return std::nullopt;
    wide.resize(static_cast<std::size_t>(length));
    return text::from_utf16(wide);
}

} // namespace tavrinox::dicom
