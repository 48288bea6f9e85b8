/*
 * Converts between single bytes and UTF-8 by way of UTF-32, where a Latin-1 byte and its code
 * point are the same number. The Windows-1252 functions add a table for the one block that
 * differs.
 */
#include "platform/text/code_pages.h"

#include "platform/text/strings.h"

namespace tavrinox::text {
namespace {

// Windows-1252 differs from ISO 8859-1 in the bytes 0x80 to 0x9F only.
constexpr char32_t first_special = 0x80;
// One entry for each byte from 0x80 to 0x9F, in order. The escapes hold the places of undefined
// bytes; without them all later characters would shift.
constexpr std::u32string_view specials = U"€\x81‚ƒ„…†‡ˆ‰Š‹Œ\x8DŽ\x8F\x90‘’“”•–—˜™š›œ\x9DžŸ";

bool is_special(char32_t code)
{
    return code >= first_special && code < first_special + specials.size();
}

std::u32string widen(std::string_view bytes)
{
    std::u32string codes;
    codes.reserve(bytes.size());
    // Where char is signed, 0xE4 would widen to 0xFFFFFFE4 without the cast.
    for (const char byte : bytes)
        codes += static_cast<unsigned char>(byte);
    return codes;
}

} // namespace

std::string from_latin1(std::string_view bytes)
{
    return from_code_points(widen(bytes));
}

std::string to_latin1(std::string_view text)
{
    std::string bytes;
    for (const char32_t code_point : to_code_points(text))
        bytes += code_point <= 0xFF ? static_cast<char>(code_point) : '?';
    return bytes;
}

std::string from_windows_1252(std::string_view bytes)
{
    std::u32string codes = widen(bytes);
    for (char32_t& code : codes) {
        if (is_special(code))
            code = specials[code - first_special];
    }
    return from_code_points(codes);
}

std::optional<std::string> to_windows_1252(std::string_view text)
{
    std::string bytes;
    for (const char32_t code : to_code_points(text)) {
        if (code > 0xFF) {
            // The position in the table gives the byte: the euro sign is at 0 and becomes 0x80.
            const auto index = specials.find(code);
            if (index == std::u32string_view::npos)
                return std::nullopt;
            bytes += static_cast<char>(first_special + index);
        } else if (is_special(code)) {
            // These code points are control characters whose bytes mean something else here. That
            // includes U+0081, which from_windows_1252() produces for the byte 0x81.
            return std::nullopt;
        } else {
            bytes += static_cast<char>(code);
        }
    }
    return bytes;
}

} // namespace tavrinox::text
