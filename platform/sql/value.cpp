/*
 * Converts the content of a Value to the type that the caller asks for. text() is the common path,
 * and integer() falls back on parsing its result. date_time() inspects the variant itself, and
 * format_date() builds on that.
 */
#include "platform/sql/value.h"

#include "platform/errors.h"
#include "platform/text/numbers.h"

namespace tavrinox::sql {

namespace {

// The visitor has one overload for each alternative of Value::Content; a new alternative needs one
// here too.
struct TextForm {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(bool value) const { return value ? "1" : "0"; }
    std::string operator()(std::int64_t value) const { return std::to_string(value); }
    std::string operator()(double value) const { return text::format_float(value); }
    std::string operator()(const std::string& value) const { return value; }
    std::string operator()(const text::DateTime& value) const
    {
        // Microseconds are dropped.
        return text::format_datetime(value, "%Y-%m-%d %H:%M:%S");
    }
};

} // namespace

std::string Value::text() const
{
    return std::visit(TextForm{}, content_);
}

Json Value::text_or_null() const
{
    return is_null() ? Json(nullptr) : Json(text());
}

std::int64_t Value::integer() const
{
    if (const auto* number = std::get_if<std::int64_t>(&content_))
        return *number;
    // Other types take the detour through their text, so the text "42" gives 42 and true, as "1",
    // gives 1.
    if (const auto number = text::parse_integer(text()))
        return *number;
    throw DataError("Die Datenbank lieferte keine ganze Zahl: '" + text() + "'");
}

std::optional<text::DateTime> Value::date_time() const
{
    if (const auto* value = std::get_if<text::DateTime>(&content_))
        return *value;
    // Only text is parsed: the text "20241231" is a date, the integer 20241231 is not.
    if (const auto* value = std::get_if<std::string>(&content_))
        return text::parse_iso_datetime(*value);
    return std::nullopt;
}

std::string Value::format_date(std::string_view format, std::string_view fallback) const
{
    const auto value = date_time();
    return value ? text::format_datetime(*value, format) : std::string(fallback);
}

} // namespace tavrinox::sql
