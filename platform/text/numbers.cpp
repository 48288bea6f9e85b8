/*
 * Turns text into numbers and back with std::from_chars and fmt. Both parsers first send the text
 * through one helper that trims it and drops a plus sign, then demand that the number ends exactly
 * where the text does. Integers out of range saturate instead of failing.
 */
#include "platform/text/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/text/strings.h"

namespace tavrinox::text {
namespace {

using Limits = std::numeric_limits<std::int64_t>;

// std::from_chars knows a minus sign, but no plus sign and no white space.
std::string bare_number(std::string_view text)
{
    std::string number = trim(text);
    // "+-5" keeps its plus sign so that std::from_chars refuses it; without the sign it would read
    // as -5.
    if (number.starts_with('+') && !number.starts_with("+-"))
        number.erase(0, 1);
    return number;
}

} // namespace

std::optional<std::int64_t> parse_integer(std::string_view text)
{
    const std::string number = bare_number(text);
    const char* end = number.data() + number.size();
    std::int64_t value = 0;
    const auto [stop, error] = std::from_chars(number.data(), end, value);
    // Tested before the range, because an overflow also reports where the digits end: twenty nines
    // followed by "x" are refused, not saturated.
    if (error == std::errc::invalid_argument || stop != end)
        return std::nullopt;
    if (error == std::errc::result_out_of_range)
        return number.starts_with('-') ? Limits::min() : Limits::max();
    return value;
}

std::optional<double> parse_float(std::string_view text)
{
    const std::string number = bare_number(text);
    const char* end = number.data() + number.size();
    double value = 0;
    const auto [stop, error] = std::from_chars(number.data(), end, value);
    // std::from_chars also takes forms such as "nan(1)", which the closing bracket gives away.
    if (error == std::errc::invalid_argument || stop != end || number.ends_with(')'))
        return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        const bool is_tiny = contains(ascii_lower(number), "e-");
        value = is_tiny ? 0.0 : std::numeric_limits<double>::infinity();
        return number.starts_with('-') ? -value : value;
    }
    return value;
}

std::optional<std::int64_t> truncate(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    // As a double the maximum rounds up to 2^63, which no longer fits, so equality must saturate
    // too: the cast below is undefined out of range.
    if (value >= static_cast<double>(Limits::max()))
        return Limits::max();
    if (value <= static_cast<double>(Limits::min()))
        return Limits::min();
    return static_cast<std::int64_t>(value);
}

std::string format_float(double value)
{
    std::string text = fmt::format("{}", value);
    // "7" becomes "7.0", while "1e+20", "inf" and "nan" hold other characters and stay as they
    // are.
    if (text.find_first_not_of("-0123456789") == std::string::npos)
        text += ".0";
    return text;
}

} // namespace tavrinox::text
