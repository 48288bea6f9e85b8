#pragma once

#include <string>
#include <string_view>

namespace tavrinox::text {

// The media type that belongs to the extension of `file_name` (in any letter case), or `fallback`.
std::string mime_type_of(std::string_view file_name, std::string_view fallback = "application/octet-stream");

} // namespace tavrinox::text
