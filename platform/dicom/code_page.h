#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrinox::dicom {

// An encoding by its name for iconv and its number for Windows.
struct CodePage {
    const char* name;
    unsigned number;
};

// UTF-8, or nothing when the bytes are invalid or the system lacks the code page.
std::optional<std::string> decode_code_page(std::string_view bytes, CodePage page);

} // namespace tavrinox::dicom
