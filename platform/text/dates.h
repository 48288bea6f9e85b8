// Calendar dates and times without a zone.
#pragma once

#include <chrono>
#include <compare>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tavrinox::text {

// The form in which dates are shown and exchanged.
inline constexpr std::string_view german_date = "%d.%m.%Y";

// The default value is the earliest one.
struct DateTime {
    int year = 1;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;

    auto operator<=>(const DateTime&) const = default;
};

// True for a day that the calendar has, in the years 1 to 9999, and a time that the clock shows.
bool is_valid(const DateTime& value);

// Formats know %Y (four digits), %y, %m, %d, %H, %M, %S and %f (microseconds). In parsing, the two-digit fields
// also take one digit, the whole text has to match, and the result has to be valid.
std::optional<DateTime> parse_datetime(std::string_view text, std::string_view format);
std::string format_datetime(const DateTime& value, std::string_view format);

// The result of the first format that matches.
std::optional<DateTime> parse_datetime(std::string_view text, std::initializer_list<std::string_view> formats);

// An ISO 8601 date with an optional time after "T" or a blank. A zone is accepted and ignored.
std::optional<DateTime> parse_iso_datetime(std::string_view text);

using TimePoint = std::chrono::system_clock::time_point;

DateTime to_local(TimePoint time);
DateTime to_utc(TimePoint time);
DateTime local_now();
DateTime utc_now();

// The time that passes from `from` to `to`, both in one zone.
std::chrono::microseconds time_between(const DateTime& from, const DateTime& to);

} // namespace tavrinox::text
