// Strict conversions between text and numbers. The locale plays no part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrinox::text {

// The whole text, apart from white space around it, must be an optional sign and decimal digits. Saturates.
std::optional<std::int64_t> parse_integer(std::string_view text);

// The whole text, apart from white space around it, must be a decimal number, "inf", "infinity" or "nan".
std::optional<double> parse_float(std::string_view text);

// Cuts towards zero and saturates; nothing for NaN and the infinities.
std::optional<std::int64_t> truncate(double value);

// The shortest text that reads back as `value`, with ".0" after a whole number.
std::string format_float(double value);

} // namespace tavrinox::text
