// Query strings, cookie headers, parameterised header values and form bodies, as a browser or anyone else sends them.
// The first line is the content type of the body that follows it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/blob.h"
#include "platform/web/fields.h"
#include "platform/web/form.h"
#include "platform/web/http_error.h"

using namespace tavrinox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const web::Fields query = web::parse_query(input);
    // What build_query writes, parse_query has to read back unchanged.
    const web::Fields again = web::parse_query(web::build_query(query));
    if (!std::equal(query.begin(), query.end(), again.begin(), again.end()))
        __builtin_trap();
    web::parse_cookies(input);

    const std::size_t line_end = input.find('\n');
    const std::string_view content_type = input.substr(0, line_end);
    web::parse_parameterized(content_type);
    const std::string_view body = line_end == std::string_view::npos ? std::string_view{} : input.substr(line_end + 1);
    try {
        const web::Form form = web::parse_form(content_type, os::Blob(std::string(body)));
        for (const web::UploadedFile& file : form.files)
            if (file.content.size() > body.size())
                __builtin_trap();
    } catch (const web::HttpError&) { // NOLINT(bugprone-empty-catch): refusing the input is a right answer
    }
    return 0;
}
