/*
 * Parses, checks and formats dates by one table of fields. parse_datetime() consumes the format
 * and the text side by side from the front, and parse_iso_datetime() splits its input and hands
 * the parts to it. Time points become calendar fields through from_calendar(), while
 * time_between() goes the other way and counts from the epoch.
 */
#include "platform/text/dates.h"

#include <algorithm>

#include <fmt/chrono.h>

namespace tavrinox::text {
namespace {

using namespace std::chrono;

struct Field {
    char letter;
    int DateTime::* member;
    int min_digits;
    int max_digits;
    int max_value;
};

// max_value limits the digits in parsing, is the upper bound in is_valid(), and gives the modulus
// in format_datetime(). Both year entries write the same member.
constexpr Field fields[] = {
    {'Y', &DateTime::year, 4, 4, 9999}, {'y', &DateTime::year, 2, 2, 99},
    {'m', &DateTime::month, 1, 2, 12},  {'d', &DateTime::day, 1, 2, 31},
    {'H', &DateTime::hour, 1, 2, 23},   {'M', &DateTime::minute, 1, 2, 59},
    {'S', &DateTime::second, 1, 2, 59}, {'f', &DateTime::microsecond, 1, 6, 999999},
};

// The field that `format` begins with, if any.
const Field* leading_field(std::string_view format)
{
    if (format.size() < 2 || format[0] != '%')
        return nullptr;
    const auto* found = std::ranges::find(fields, format[1], &Field::letter);
    return found == std::end(fields) ? nullptr : found;
}

// Takes digits off the front of the text and stores the field. Text and result are changed even
// when it returns false, so the caller must then give up both.
bool read_field(std::string_view& text, const Field& field, DateTime& result)
{
    int value = 0;
    int digits = 0;
    for (; digits < field.max_digits && !text.empty() && text[0] >= '0' && text[0] <= '9'; ++digits) {
        const int longer = value * 10 + (text[0] - '0');
        // A digit that would exceed the maximum is left for the next field: with "%H%M", "930"
        // gives hour 9, as 93 is too large, and then minute 30. It also keeps the value small
        // enough for an int.
        if (longer > field.max_value)
            break;
        value = longer;
        text.remove_prefix(1);
    }
    // A fraction is read from the left, so missing digits count as zeros: "5" becomes 500000
    // microseconds.
    for (int missing = digits; field.letter == 'f' && missing < field.max_digits; ++missing)
        value *= 10;
    // 69 to 99 mean 1969 to 1999, 00 to 68 mean 2000 to 2068.
    if (field.letter == 'y')
        value += value < 69 ? 2000 : 1900;
    result.*field.member = value;
    return digits >= field.min_digits;
}

year_month_day calendar_day(const DateTime& value)
{
    return {year{value.year}, month{static_cast<unsigned>(value.month)}, day{static_cast<unsigned>(value.day)}};
}

microseconds since_epoch(const DateTime& value)
{
    return sys_days{calendar_day(value)}.time_since_epoch() + hours{value.hour} + minutes{value.minute}
    + seconds{value.second} + microseconds{value.microsecond};
}

DateTime from_calendar(TimePoint time, std::tm (*to_calendar)(std::time_t))
{
    // Rounds down, not towards zero, so that the fraction is never negative: a quarter second
    // before 1970 gives second 59 and 750000 microseconds.
    const auto whole = floor<seconds>(time);
    const std::tm parts = to_calendar(system_clock::to_time_t(whole));
    const auto fraction = static_cast<int>(duration_cast<microseconds>(time - whole).count());
    // std::tm counts years from 1900 and months from 0.
    return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction};
}

} // namespace

bool is_valid(const DateTime& value)
{
    const auto is_in_range = [&](const Field& field) {
        // The entry for 'y' is skipped, because its maximum of 99 would refuse the full year that
        // the member holds.
        return field.letter == 'y' || (value.*field.member >= 0 && value.*field.member <= field.max_value);
    };
    // The ranges are checked first, so no negative number reaches the unsigned casts in
    // calendar_day(). ok() then refuses days such as 30 February, and month or day 0.
    return std::ranges::all_of(fields, is_in_range) && value.year >= 1 && calendar_day(value).ok();
}

std::optional<DateTime> parse_datetime(std::string_view text, std::string_view format)
{
    // Fields that the format lacks keep these defaults, so a time alone is read as one on 1
    // January 1900 and passes is_valid().
    DateTime result{.year = 1900};
    while (!format.empty()) {
        if (const Field* field = leading_field(format)) {
            if (!read_field(text, *field, result))
                return std::nullopt;
            format.remove_prefix(2);
        } else if (text.starts_with(format[0])) {
            // Any other character has to match exactly, blanks included. A percent sign with an
            // unknown letter counts as plain text, here and in format_datetime().
            text.remove_prefix(1);
            format.remove_prefix(1);
        } else {
            return std::nullopt;
        }
    }
    if (!text.empty() || !is_valid(result))
        return std::nullopt;
    return result;
}

std::optional<DateTime> parse_datetime(std::string_view text, std::initializer_list<std::string_view> formats)
{
    for (const auto format : formats) {
        if (const auto result = parse_datetime(text, format))
            return result;
    }
    return std::nullopt;
}

std::string format_datetime(const DateTime& value, std::string_view format)
{
    std::string text;
    while (!format.empty()) {
        const Field* field = leading_field(format);
        // For valid values the modulus matters only to %y, where 2024 % 100 gives 24. Zeros fill
        // up to max_digits, so month 3 becomes "03".
        if (field)
            text += fmt::format("{:0{}}", value.*field->member % (field->max_value + 1), field->max_digits);
        else
            text += format[0];
        format.remove_prefix(field ? 2 : 1);
    }
    return text;
}

std::optional<DateTime> parse_iso_datetime(std::string_view text)
{
    const auto separator = text.find_first_of("T ");
    const auto date = parse_datetime(text.substr(0, separator), {"%Y-%m-%d", "%Y%m%d"});
    if (!date || separator == std::string_view::npos)
        return date;

    std::string_view clock = text.substr(separator + 1);
    // Looked for only after the separator, since the hyphens of the date would match too.
    if (const auto zone = clock.find_first_of("Z+-"); zone != std::string_view::npos) {
        // The offset has to read as a time of day but is not applied: "2024-05-01T10:00+02:00"
        // gives 10:00.
        if (clock.substr(zone) != "Z" && !parse_datetime(clock.substr(zone + 1), {"%H:%M", "%H%M", "%H"}))
            return std::nullopt;
        clock = clock.substr(0, zone);
    }
    // Digits beyond the microseconds are dropped.
    if (const auto point = clock.find('.'); point != std::string_view::npos)
        clock = clock.substr(0, point + 7);

    // The result carries the default date of 1900, so only its time fields are used below.
    const auto time = parse_datetime(clock, {"%H:%M:%S.%f", "%H:%M:%S", "%H:%M", "%H"});
    if (!time)
        return std::nullopt;
    return DateTime{date->year, date->month, date->day, time->hour, time->minute, time->second, time->microsecond};
}

DateTime to_local(TimePoint time)
{
    return from_calendar(time, fmt::localtime);
}

DateTime to_utc(TimePoint time)
{
    return from_calendar(time, fmt::gmtime);
}

DateTime local_now()
{
    return to_local(system_clock::now());
}

DateTime utc_now()
{
    return to_utc(system_clock::now());
}

microseconds time_between(const DateTime& from, const DateTime& to)
{
    // Negative when `to` is the earlier one. Every day counts as 24 hours.
    return since_epoch(to) - since_epoch(from);
}

} // namespace tavrinox::text
