// What goes into and comes out of a database, whichever engine it runs on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/text/dates.h"
#include "platform/text/json.h"

namespace tavrinox::sql {

// A parameter or a cell; null by default. Text is UTF-8. A date has the time 00:00, a time the date 1 January 1.
//
// Drivers disagree on the type that they report for one and the same column, so the accessors convert.
class Value {
public:
    using Content = std::variant<std::monostate, bool, std::int64_t, double, std::string, text::DateTime>;

    Value() = default;
    template <typename T>
        requires std::is_constructible_v<Content, T>
    Value(T content)
        : content_(std::move(content))
    {
    }

    const Content& content() const { return content_; }
    bool is_null() const { return std::holds_alternative<std::monostate>(content_); }

    // Empty for null. Booleans read "0" and "1", date-times "2024-12-31 23:59:00".
    std::string text() const;
    // For records that tell null from the empty text.
    Json text_or_null() const;

    // Throws DataError for null and whatever else is no whole number.
    std::int64_t integer() const;

    // Nothing for null and whatever else is no date.
    std::optional<text::DateTime> date_time() const;
    // date_time() in a format of text::format_datetime, or `fallback` when there is none.
    std::string format_date(std::string_view format, std::string_view fallback = {}) const;

private:
    Content content_;
};

// The cells in the order of the selected columns.
using Row = std::vector<Value>;

// SQL with one "?" for each parameter.
struct Statement {
    std::string text;
    std::vector<Value> parameters{};
};

} // namespace tavrinox::sql
