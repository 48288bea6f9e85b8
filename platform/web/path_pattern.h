#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/fields.h"

namespace tavrinox::web {

// The pattern of a route, such as "/users/<int:id>", read in both directions. RouteGroup gives the syntax.
class PathPattern {
public:
    // Throws ValueError when it is malformed.
    explicit PathPattern(std::string_view pattern);

    // The parameters, if the decoded `path` fits.
    std::optional<Fields> match(std::string_view path) const;
    // The encoded path, with the other values as its query. Nothing when a parameter has no value.
    std::optional<std::string> build(Fields values) const;

    // Decides between two patterns that fit the same path.
    bool is_more_specific_than(const PathPattern& other) const;

private:
    // The most specific first.
    enum class Kind { literal, integer, text, rest };

    struct Segment {
        Kind kind = Kind::literal;
        std::string name;

        static Segment parse(std::string_view text);
        bool accepts(std::string_view value) const;
    };

    std::vector<Segment> segments_;
};

} // namespace tavrinox::web
