/*
 * Walks UTF-8 text one character at a time through a single visitor loop, on which white-space
 * trimming, case changes, validation and counting are built. A byte that starts no valid sequence
 * counts as a character of size 1, so the walk always advances and resumes at the next byte.
 * Searches and the ASCII variants work on plain bytes, which cannot hit the middle of a character,
 * because the bytes of longer characters are all 0x80 or above. Results are copies, except for the
 * views that split_once() returns.
 */
#include "platform/text/strings.h"

#include <algorithm>
#include <cstdlib>

#include <utf8proc.h>

namespace tavrinox::text {
namespace {

// One step of the walk. For an invalid byte, `code_point` is U+FFFD and `size` is 1, whereas a
// real U+FFFD in the text has size 3 and is valid.
struct Character {
    char32_t code_point;
    std::size_t size;
    bool is_valid = true;
};

// `offset` must lie inside the text, as the first byte is read unchecked. ASCII is answered
// without a call to utf8proc.
Character character_at(std::string_view text, std::size_t offset)
{
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + offset;
    if (*bytes < 0x80)
        return {*bytes, 1};
    utf8proc_int32_t code_point = 0;
    const auto size = utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - offset), &code_point);
    // utf8proc reports a broken or cut-off sequence as a negative size. Giving up just one byte
    // lets a good character right behind it still be read.
    if (size < 1)
        return {U'\uFFFD', 1, false};
    return {static_cast<char32_t>(code_point), static_cast<std::size_t>(size)};
}

// Passes each character with the offset of its first byte, so that a visitor can get back to the
// original bytes.
template <typename Visit>
void for_each_character(std::string_view text, const Visit& visit)
{
    for (std::size_t offset = 0; offset < text.size();) {
        const Character character = character_at(text, offset);
        visit(character, offset);
        offset += character.size;
    }
}

void append(std::string& text, char32_t code_point)
{
    // UTF-8 needs at most four bytes for a code point.
    utf8proc_uint8_t bytes[4];
    const auto size = utf8proc_encode_char(static_cast<utf8proc_int32_t>(code_point), bytes);
    text.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

char lower_letter(char character)
{
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
}

char upper_letter(char character)
{
    return character >= 'a' && character <= 'z' ? static_cast<char>(character - 'a' + 'A') : character;
}

// Maps one code point to one code point, so a letter whose other case takes two needs handling by
// the caller, as in upper(). The result may differ in length from `text`.
std::string change_case(std::string_view text, char (*ascii)(char), utf8proc_int32_t (*unicode)(utf8proc_int32_t))
{
    std::string result;
    result.reserve(text.size());
    for_each_character(text, [&](const Character& character, std::size_t offset) {
        // Size 1 means ASCII or an invalid byte. Copying from `text` rather than from `code_point`
        // lets the invalid byte through instead of turning it into U+FFFD.
        if (character.size == 1)
            result += ascii(text[offset]);
        else
            append(result, static_cast<char32_t>(unicode(static_cast<utf8proc_int32_t>(character.code_point))));
    });
    return result;
}

} // namespace

bool is_white_space(char32_t code_point)
{
    // The control characters among these, such as tab and line feed, belong to no separator
    // category, so they are listed by hand. The no-break space, U+00A0, is found by its category
    // below.
    if (code_point <= 0x85)
        return (code_point >= 0x09 && code_point <= 0x0D) || (code_point >= 0x1C && code_point <= 0x20)
            || code_point == 0x85;
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(code_point));
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

bool is_letter(char32_t code_point)
{
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(code_point))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
        return true;
    default:
        return false;
    }
}

bool is_mark(char32_t code_point)
{
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(code_point))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
        return true;
    default:
        return false;
    }
}

std::string trim(std::string_view text)
{
    // Both start at the end, so a text of nothing but white space gives an empty piece. For " a b
    // " the visits to "a" and "b" set `begin` to 1 and `end` to 4, which keeps the blank between
    // them.
    std::size_t begin = text.size();
    std::size_t end = text.size();
    for_each_character(text, [&](const Character& character, std::size_t offset) {
        if (is_white_space(character.code_point))
            return;
        begin = std::min(begin, offset);
        end = offset + character.size;
    });
    return std::string(text.substr(begin, end - begin));
}

std::string trim(std::string_view text, std::string_view characters)
{
    return trim_end(trim_start(text, characters), characters);
}

std::string trim_start(std::string_view text, std::string_view characters)
{
    // When nothing else is left, the search gives npos, on which substr() would throw; the minimum
    // turns it into an empty result.
    return std::string(text.substr(std::min(text.find_first_not_of(characters), text.size())));
}

std::string trim_end(std::string_view text, std::string_view characters)
{
    const auto last = text.find_last_not_of(characters);
    return last == std::string_view::npos ? std::string() : std::string(text.substr(0, last + 1));
}

std::string lower(std::string_view text)
{
    return change_case(text, lower_letter, utf8proc_tolower);
}

std::string upper(std::string_view text)
{
    // "ß" is replaced first, because the mapping of single code points cannot yield two letters.
    return change_case(replace_all(text, "ß", "SS"), upper_letter, utf8proc_toupper);
}

std::string ascii_lower(std::string_view text)
{
    std::string result(text);
    std::ranges::transform(result, result.begin(), lower_letter);
    return result;
}

std::string ascii_upper(std::string_view text)
{
    std::string result(text);
    std::ranges::transform(result, result.begin(), upper_letter);
    return result;
}

// Letters beyond ASCII must match byte for byte: "É" and "é" differ here.
bool equals_ignoring_ascii_case(std::string_view left, std::string_view right)
{
    return std::ranges::equal(left, right, {}, lower_letter, lower_letter);
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

bool is_digits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "a,,b" gives "a", "" and "b". An empty text gives one empty piece, and an empty separator gives
// the whole text as one piece.
std::vector<std::string> split(std::string_view text, std::string_view separator)
{
    std::vector<std::string> pieces;
    while (const auto halves = split_once(text, separator)) {
        pieces.emplace_back(halves->first);
        text = halves->second;
    }
    pieces.emplace_back(text);
    return pieces;
}

// The views are valid only as long as the text behind `text`.
std::optional<std::pair<std::string_view, std::string_view>> split_once(std::string_view text,
                                                                        std::string_view separator)
{
    const auto position = text.find(separator);
    // An empty separator would be found at position 0 and never shorten the text, so the loops in
    // split() and replace_all() would not end.
    if (separator.empty() || position == std::string_view::npos)
        return std::nullopt;
    return std::pair{text.substr(0, position), text.substr(position + separator.size())};
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator)
{
    std::string result;
    for (const auto& piece : pieces) {
        // Compares addresses, not contents, so a later piece equal to the first still gets its
        // separator.
        if (&piece != &pieces.front())
            result += separator;
        result += piece;
    }
    return result;
}

// Goes from left to right and does not search what it has inserted: "aaa" with "aa" replaced by
// "b" gives "ba". An empty `from` leaves the text unchanged.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to)
{
    std::string result;
    while (const auto halves = split_once(text, from)) {
        result.append(halves->first).append(to);
        text = halves->second;
    }
    return result.append(text);
}

std::string escape_html(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    // A single pass over the input, so the "&" of an entity written here is not escaped again.
    for (const char character : text) {
        if (character == '&')
            result += "&amp;";
        else if (character == '<')
            result += "&lt;";
        else if (character == '>')
            result += "&gt;";
        else if (character == '"')
            result += "&#34;";
        else if (character == '\'')
            result += "&#39;";
        else
            result += character;
    }
    return result;
}

bool is_valid_utf8(std::string_view text)
{
    bool is_valid = true;
    for_each_character(text, [&](const Character& character, std::size_t) { is_valid &= character.is_valid; });
    return is_valid;
}

namespace {

// Invalid text comes back unchanged.
std::string map_unicode(std::string_view text, utf8proc_option_t options)
{
    utf8proc_uint8_t* mapped = nullptr;
    // The length is passed explicitly, so a zero byte inside the text does not end it.
    const auto size = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                   static_cast<utf8proc_ssize_t>(text.size()), &mapped, options);
    // On an error utf8proc hands over no buffer, so there is nothing to free.
    if (size < 0)
        return std::string(text);
    std::string result(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(size));
    std::free(mapped); // NOLINT(cppcoreguidelines-no-malloc): utf8proc allocates with malloc
    return result;
}

} // namespace

std::string compose(std::string_view text)
{
    return map_unicode(text, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
}

std::string decompose(std::string_view text)
{
    return map_unicode(text, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
}

std::string to_valid_utf8(std::string_view text)
{
    // Text that is already valid skips the detour. Otherwise the decoding puts in the U+FFFD: the
    // three bytes "a", 0xFF, "b" become five, as U+FFFD takes three.
    return is_valid_utf8(text) ? std::string(text) : from_code_points(to_code_points(text));
}

std::u32string to_code_points(std::string_view text)
{
    std::u32string result;
    for_each_character(text, [&](const Character& character, std::size_t) { result += character.code_point; });
    return result;
}

// Counts code points, not what a reader sees as letters: an "e" followed by a combining accent
// counts as two.
std::size_t count_code_points(std::string_view text)
{
    std::size_t count = 0;
    for_each_character(text, [&](const Character&, std::size_t) { ++count; });
    return count;
}

std::string from_code_points(std::u32string_view code_points)
{
    std::string result;
    for (const char32_t code_point : code_points)
        append(result, code_point);
    return result;
}

} // namespace tavrinox::text
