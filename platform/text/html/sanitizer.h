#pragma once

#include <set>
#include <string>
#include <string_view>

namespace tavrinox::text::html {

// What markup survives `sanitize`. Names are in lower case.
struct SanitizerPolicy {
    std::set<std::string, std::less<>> tags;
    // Attributes kept on every allowed tag. Those that can hold an address are never kept.
    std::set<std::string, std::less<>> attributes;
    // Properties kept inside a "style" attribute, when that attribute is allowed.
    std::set<std::string, std::less<>> css_properties;
};

// Rebuilds `html` from the parsed document: an allowed tag keeps its allowed attributes, any other tag loses its
// markup but keeps its text, and scripts, styles and comments vanish with their content. Text and attribute
// values come out escaped. Thread-safe. Throws as `parse` does.
std::string sanitize(std::string_view html, const SanitizerPolicy& policy);

} // namespace tavrinox::text::html
