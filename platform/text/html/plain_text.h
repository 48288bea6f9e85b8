#pragma once

#include <string>
#include <string_view>

namespace tavrinox::text {

// The text of a document without its scripts and styles: every run of text and every line within it becomes
// one trimmed line, and empty lines are dropped. Throws as html::parse does.
std::string html_to_text(std::string_view html_body);

} // namespace tavrinox::text
