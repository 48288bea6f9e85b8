// Binary data as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrinox::text {

// In lower case.
std::string to_hex(std::string_view bytes);

// The standard alphabet, padded, on one line.
std::string to_base64(std::string_view bytes);

// The URL-safe alphabet, without padding.
std::string to_base64_url(std::string_view bytes);

// Reads both alphabets, padded or not, and skips white space. Nothing for any other character.
std::optional<std::string> from_base64(std::string_view text);

// Leaves letters, digits, "-._~" and the characters of `keep` as they are.
std::string percent_encode(std::string_view text, std::string_view keep = {});

// A "%" without two hexadecimal digits stays as it is, and so does "+".
std::string percent_decode(std::string_view text);

} // namespace tavrinox::text
