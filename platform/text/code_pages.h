// The single-byte encodings of older Windows programs, to and from UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrinox::text {

// ISO 8859-1: every byte is the character of that number.
std::string from_latin1(std::string_view bytes);

// A character that ISO 8859-1 lacks becomes "?".
std::string to_latin1(std::string_view text);

// The five bytes that Windows-1252 leaves undefined are read as in ISO 8859-1.
std::string from_windows_1252(std::string_view bytes);

// Nothing when the text holds a character that Windows-1252 lacks.
std::optional<std::string> to_windows_1252(std::string_view text);

} // namespace tavrinox::text
