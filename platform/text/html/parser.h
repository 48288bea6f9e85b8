// Reads HTML as leniently as a browser does.
#pragma once

#include <string_view>
#include <vector>

namespace tavrinox::text::html {

struct Attribute {
    std::string_view name;
    std::string_view value;
};

// Receives the repaired document in order. The views last for the call; character references are decoded.
class Visitor {
public:
    enum class Content { visit, skip };

    virtual ~Visitor() = default;

    // `tag` is in lower case, and empty for an element that HTML doesn't define.
    virtual Content open_element(std::string_view tag, const std::vector<Attribute>& attributes) = 0;
    // Not called for an element whose content was skipped.
    virtual void close_element(std::string_view /*tag*/) { }
    virtual void text(std::string_view text) = 0;
};

// Comments and the document type are left out. Throws ValueError for markup far beyond what a person writes.
void parse(std::string_view html, Visitor& visitor);

} // namespace tavrinox::text::html
