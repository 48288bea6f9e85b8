// Operations on UTF-8 text. Invalid bytes never cause an error: they pass through unless stated otherwise.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrinox::text {

// Removes Unicode white space, the no-break space included, from both ends.
std::string trim(std::string_view text);

// Removes any of the given ASCII characters from both ends, from the start, or from the end.
std::string trim(std::string_view text, std::string_view characters);
std::string trim_start(std::string_view text, std::string_view characters);
std::string trim_end(std::string_view text, std::string_view characters);

std::string lower(std::string_view text);
std::string upper(std::string_view text);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view left, std::string_view right);

bool contains(std::string_view text, std::string_view part);

// True for one or more of 0-9 and nothing else.
bool is_digits(std::string_view text);

// Keeps empty pieces, so the result is never empty.
std::vector<std::string> split(std::string_view text, std::string_view separator);

// What stands before and after the first separator, as views into `text`.
std::optional<std::pair<std::string_view, std::string_view>> split_once(std::string_view text,
                                                                        std::string_view separator);

std::string join(const std::vector<std::string>& pieces, std::string_view separator);
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Makes text safe as HTML content and inside an attribute with either kind of quotation marks.
std::string escape_html(std::string_view text);

bool is_valid_utf8(std::string_view text);
bool is_white_space(char32_t code_point);
// Whether the character is a letter of any script (Unicode's categories Lu, Ll, Lt, Lm and Lo).
bool is_letter(char32_t code_point);
// Whether the character is a combining mark (Mn, Mc and Me): an accent, a voicing mark, a vowel sign.
bool is_mark(char32_t code_point);

// The three below take each invalid byte as one U+FFFD.
std::string to_valid_utf8(std::string_view text);
std::u32string to_code_points(std::string_view text);
std::size_t count_code_points(std::string_view text);

std::string from_code_points(std::u32string_view code_points);

// Unicode normalisation form C: a letter and its combining marks become the one precomposed character.
std::string compose(std::string_view text);
// Unicode normalisation form D: each letter followed by its combining marks, in canonical order.
std::string decompose(std::string_view text);

} // namespace tavrinox::text
