// Conversions for interfaces that speak UTF-16. What is invalid becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace tavrinox::text {

std::u16string to_utf16(std::string_view text);
std::string from_utf16(std::u16string_view units);

} // namespace tavrinox::text
