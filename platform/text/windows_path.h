// Archives name their files by Windows rules, whatever system we run on: both slashes separate, and letter case
// does not count. These functions work on the text alone; os::resolve_inside maps a name to a local file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrinox::text::windows_path {

// True when the path does not start at the folder it is joined to: it has a drive or a leading separator.
bool is_anchored(std::string_view path);

// Backslashes only, no empty or "." components, ".." resolved as far as possible. The empty path gives ".".
std::string normalize(std::string_view path);

// What follows the last separator, and what precedes it.
std::string file_name(std::string_view path);
std::string parent(std::string_view path);

// The extension includes its point; a leading point of the file name begins none.
std::string extension(std::string_view path);
std::string without_extension(std::string_view path);

// The components that lead from `root` to `path`, which is either relative to `root` or anchored. Nothing when it
// lies outside `root` or holds a component that Windows would not take literally: a NUL, a stream (":"), a device
// name, or only points and blanks.
std::optional<std::vector<std::string>> components_inside(std::string_view root, std::string_view path);

// `name` as a file name that Windows and common readers of ZIP files take as it stands: control characters removed,
// the characters that Windows reserves ("<>:"/\|?*") replaced by "_", points and blanks at the end removed, a device
// name (such as "CON" or "com1.jpg") led by "_", and the part before the extension shortened to at most `max_bytes`
// in all, between characters. Empty when nothing is left.
std::string safe_file_name(std::string_view name, std::size_t max_bytes);

// The longest start of `text` of at most `max_bytes` that ends between characters.
std::string utf8_prefix(std::string_view text, std::size_t max_bytes);

} // namespace tavrinox::text::windows_path
