/*
 * Parses a route pattern once into a list of segments and then walks that list in both directions:
 * `match` takes a path apart and collects its parameters, `build` puts a path together from
 * values. `Segment::parse` picks the kind of each segment, and `accepts` tests a value against it.
 * The list does not change after construction.
 */
#include "platform/web/path_pattern.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"

namespace tavrinox::web {

PathPattern::Segment PathPattern::Segment::parse(std::string_view text)
{
    if (text.find_first_of("<>") == std::string_view::npos)
        return {Kind::literal, std::string(text)};

    if (text.starts_with('<') && text.ends_with('>')) {
        const std::string inner(text.substr(1, text.size() - 2));
        // Without a colon, npos + 1 wraps to 0 and the name is the whole inner text. In "<int:id>"
        // the colon is at 3, so the name starts at 4. An unknown prefix equals none of the forms
        // below and ends in the throw.
        const std::string name = inner.substr(inner.find(':') + 1);
        if (inner == name)
            return {Kind::text, name};
        if (inner == "int:" + name)
            return {Kind::integer, name};
        if (inner == "path:" + name)
            return {Kind::rest, name};
    }
    throw ValueError(fmt::format("Malformed route segment '{}'", text));
}

bool PathPattern::Segment::accepts(std::string_view value) const
{
    if (kind == Kind::literal)
        return value == name;
    if (value.empty())
        return false;
    if (kind != Kind::integer)
        return true;

    std::int64_t number = 0;
    const char* end = value.data() + value.size();
    const auto result = std::from_chars(value.data(), end, number);
    // `from_chars` accepts a minus, stops at the first non-digit and reports overflow, so "-5",
    // "12a" and numbers beyond 64 bits are all refused.
    return value.front() != '-' && result.ec == std::errc() && result.ptr == end;
}

PathPattern::PathPattern(std::string_view pattern)
{
    if (!pattern.starts_with('/'))
        throw ValueError(fmt::format("The route '{}' must begin with a slash", pattern));
    for (const auto& text : text::split(pattern.substr(1), "/")) {
        if (!segments_.empty() && segments_.back().kind == Kind::rest)
            throw ValueError(fmt::format("The route '{}' must end with its path parameter", pattern));
        segments_.push_back(Segment::parse(text));
    }
}

std::optional<Fields> PathPattern::match(std::string_view path) const
{
    Fields params;
    for (const Segment& segment : segments_) {
        if (path.empty())
            return std::nullopt;
        // Drops the slash before the segment. "/users/7" leaves "/7" after "users", then nothing.
        path.remove_prefix(1);
        const std::string_view value = segment.kind == Kind::rest ? path : path.substr(0, path.find('/'));
        if (!segment.accepts(value))
            return std::nullopt;
        if (segment.kind != Kind::literal)
            params.add(segment.name, std::string(value));
        path.remove_prefix(value.size());
    }
    if (!path.empty())
        return std::nullopt;
    return params;
}

std::optional<std::string> PathPattern::build(Fields values) const
{
    std::string url;
    for (const Segment& segment : segments_) {
        url += '/';
        if (segment.kind == Kind::literal) {
            url += segment.name;
            continue;
        }
        const auto value = values.get(segment.name);
        if (!value)
            return std::nullopt;
        url += text::percent_encode(*value, segment.kind == Kind::rest ? ":/" : ":");
        // What is still in `values` after the loop becomes the query, so a used parameter must
        // leave it.
        values.erase(segment.name);
    }
    return values.empty() ? url : url + '?' + build_query(values);
}

bool PathPattern::is_more_specific_than(const PathPattern& other) const
{
    // Compares kinds from the left: "/users/new" beats "/users/<name>" at the second segment. With
    // equal kinds throughout, neither pattern beats the other.
    return std::ranges::lexicographical_compare(segments_, other.segments_, {}, &Segment::kind, &Segment::kind);
}

} // namespace tavrinox::web
