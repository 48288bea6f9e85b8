/*
 * Stores name-value pairs in a plain list and parses query strings, cookies and parameterized
 * header values into it. The parsers share `take_until`, which cuts pieces off the front of a
 * view, so they loop until nothing is left. Lookups scan the list from the front, with `is_named`
 * deciding whether letter case counts.
 */
#include "platform/web/fields.h"

#include <algorithm>

#include "platform/text/encoding.h"
#include "platform/text/strings.h"

namespace tavrinox::web {

namespace {

// Removes and returns what stands before `separator`, and removes that as well.
std::string_view take_until(std::string_view& text, char separator)
{
    const std::string_view taken = text.substr(0, text.find(separator));
    // Without a separator the whole text is taken, and the minimum keeps the cut within it: for
    // "a=1" and '&', 3 characters are removed, not 4.
    text.remove_prefix(std::min(text.size(), taken.size() + 1));
    return taken;
}

std::string decode_query_text(std::string_view encoded)
{
    std::string spaced(encoded);
    // Done before the decoding, so that an encoded plus, %2B, stays a plus.
    std::ranges::replace(spaced, '+', ' ');
    return text::to_valid_utf8(text::percent_decode(spaced));
}

// Removes and returns a parameter's value, which may be quoted.
std::string take_parameter_value(std::string_view& rest)
{
    if (!rest.starts_with('"'))
        return text::trim(take_until(rest, ';'));

    std::string value;
    for (rest.remove_prefix(1); !rest.empty() && rest.front() != '"'; rest.remove_prefix(1)) {
        // Browsers leave the backslashes in a file name as they are, so only these two are escapes.
        if (rest.starts_with(R"(\")") || rest.starts_with(R"(\\)"))
            rest.remove_prefix(1);
        value += rest.front();
    }
    // Skips the closing quote and whatever stands before the next semicolon; after a quote that
    // never closes, nothing is left to skip.
    take_until(rest, ';');
    return value;
}

} // namespace

bool Fields::is_named(const Field& field, std::string_view name) const
{
    return name_case_ == NameCase::ignored ? text::equals_ignoring_ascii_case(field.first, name) : field.first == name;
}

std::optional<std::string> Fields::get(std::string_view name) const
{
    for (const Field& field : fields_) {
        if (is_named(field, name))
            return field.second;
    }
    return std::nullopt;
}

std::vector<std::string> Fields::get_all(std::string_view name) const
{
    std::vector<std::string> values;
    for (const Field& field : fields_) {
        if (is_named(field, name))
            values.push_back(field.second);
    }
    return values;
}

bool Fields::contains(std::string_view name) const
{
    return std::ranges::any_of(fields_, [&](const Field& field) { return is_named(field, name); });
}

void Fields::add(std::string name, std::string value)
{
    fields_.emplace_back(std::move(name), std::move(value));
}

void Fields::set(std::string name, std::string value)
{
    // The old values go first, as erasing afterwards would remove the new one too. The new field
    // stands at the end of the list.
    erase(name);
    add(std::move(name), std::move(value));
}

void Fields::erase(std::string_view name)
{
    std::erase_if(fields_, [&](const Field& field) { return is_named(field, name); });
}

Fields parse_query(std::string_view query)
{
    Fields fields;
    while (!query.empty()) {
        std::string_view pair = take_until(query, '&');
        if (pair.empty())
            continue;
        // "a=b=c" splits at the first equals sign into "a" and "b=c"; "a" alone gets an empty
        // value.
        const std::string_view name = take_until(pair, '=');
        fields.add(decode_query_text(name), decode_query_text(pair));
    }
    return fields;
}

std::string build_query(const Fields& fields)
{
    std::string query;
    for (const auto& [name, value] : fields) {
        // Even an empty name and value append "=", so the text is empty before the first pair
        // only.
        if (!query.empty())
            query += '&';
        query += text::percent_encode(name) + '=' + text::percent_encode(value);
    }
    return query;
}

Fields parse_cookies(std::string_view header)
{
    Fields cookies;
    while (!header.empty()) {
        std::string_view pair = take_until(header, ';');
        const std::string_view name = take_until(pair, '=');
        // The trim takes off the space that follows a semicolon; values are not percent-decoded.
        cookies.add(text::trim(name), text::trim(pair));
    }
    return cookies;
}

ParameterizedValue parse_parameterized(std::string_view header)
{
    ParameterizedValue parsed{text::ascii_lower(text::trim(take_until(header, ';'))), {}};
    while (!header.empty()) {
        std::string name = text::ascii_lower(text::trim(take_until(header, '=')));
        parsed.parameters.add(std::move(name), take_parameter_value(header));
    }
    return parsed;
}

} // namespace tavrinox::web
