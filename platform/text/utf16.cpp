/*
 * Converts between UTF-8 and UTF-16 by way of UTF-32 code points, which the functions for UTF-8
 * text read and write. Only the pairing of surrogates is done here.
 */
#include "platform/text/utf16.h"

#include "platform/text/strings.h"

namespace tavrinox::text {

namespace {

constexpr char32_t first_high_surrogate = 0xD800;
constexpr char32_t first_low_surrogate = 0xDC00;
constexpr char32_t surrogate_count = 0x400;
constexpr char32_t first_paired = 0x10000;

// `first` chooses the half: 0xD800 to 0xDBFF for the high one, 0xDC00 to 0xDFFF for the low one.
bool is_surrogate(char32_t unit, char32_t first)
{
    return unit >= first && unit < first + surrogate_count;
}

} // namespace

std::u16string to_utf16(std::string_view text)
{
    std::u16string units;
    for (const char32_t code_point : to_code_points(text)) {
        if (code_point < first_paired) {
            units += static_cast<char16_t>(code_point);
        } else {
            // For U+1F600 the offset from 0x10000 is 0xF600. Divided by 0x400 it gives 0x3D with
            // remainder 0x200, hence the units 0xD83D and 0xDE00.
            units += static_cast<char16_t>(first_high_surrogate + (code_point - first_paired) / surrogate_count);
            units += static_cast<char16_t>(first_low_surrogate + (code_point - first_paired) % surrogate_count);
        }
    }
    return units;
}

std::string from_utf16(std::u16string_view units)
{
    std::u32string code_points;
    code_points.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t unit = units[i];
        const bool is_high = is_surrogate(unit, first_high_surrogate);
        // The low unit is consumed only when it completes a pair. After a lone high surrogate, the
        // next unit is read in its own right.
        if (is_high && i + 1 < units.size() && is_surrogate(units[i + 1], first_low_surrogate)) {
            const char32_t low = units[++i] - first_low_surrogate;
            code_points += static_cast<char32_t>(first_paired + (unit - first_high_surrogate) * surrogate_count + low);
        } else {
            // A surrogate without its partner is no character and would not give valid UTF-8.
            code_points += is_high || is_surrogate(unit, first_low_surrogate) ? U'\uFFFD' : unit;
        }
    }
    return from_code_points(code_points);
}

} // namespace tavrinox::text
