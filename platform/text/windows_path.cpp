/*
 * Splits a path into an anchor and its components, with "." and ".." resolved on the text alone,
 * and builds normalising and the containment test on that form. The functions for name, parent and
 * extension instead cut pieces from the path as it was written. Turning a foreign name into a
 * usable file name is a separate route, which shares the check for device names and the search for
 * an extension.
 */
#include "platform/text/windows_path.h"

#include <algorithm>

#include "platform/text/strings.h"

namespace tavrinox::text::windows_path {
namespace {

constexpr std::string_view separators = "\\/";

// `components` holds no empty or "." entries, and ".." only at its front, in a path that is not
// rooted.
struct Path {
    std::string anchor; // Empty, "C:", "C:\", "\" or "\\server\share\".
    std::vector<std::string> components;
};

bool has_drive(std::string_view path)
{
    return path.size() >= 2 && path[1] == ':'
        && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

Path parse(std::string_view original)
{
    const std::string text = replace_all(original, "/", "\\");
    std::size_t anchor_size = has_drive(text) ? 2 : 0;
    // For "\\server\share\dir" the separators found are those before and after "share", so the
    // anchor is the first 14 characters. If either is missing, the anchor takes the whole text.
    if (text.starts_with("\\\\")) {
        const auto share = text.find('\\', 2);
        anchor_size = std::min(share == std::string::npos ? share : text.find('\\', share + 1), text.size());
    }

    Path path{text.substr(0, anchor_size), {}};
    // `anchor_size` may equal the size of the text; reading a std::string there gives a zero
    // character. "C:\a" is rooted, but "C:a" is relative to the current folder of the drive.
    const bool is_rooted = text.starts_with('\\') || text[anchor_size] == '\\';
    // A server whose share is missing may end the text with a separator, which the anchor then holds already.
    if (is_rooted && !(anchor_size == text.size() && text.ends_with('\\')))
        path.anchor += '\\';
    for (auto& component : split(std::string_view(text).substr(anchor_size), "\\")) {
        if (component.empty() || component == ".")
            continue;
        // A ".." removes the component before it. With none to remove, it is dropped below a root
        // and kept otherwise: "C:\..\x" becomes "C:\x", but "..\x" stays.
        if (component == ".." && !path.components.empty() && path.components.back() != "..")
            path.components.pop_back();
        else if (component != ".." || !is_rooted)
            path.components.push_back(std::move(component));
    }
    return path;
}

bool is_device_name(std::string_view component)
{
    // An extension and blanks before it do not hide a device, so "con .txt" is cut to "con" and
    // matches.
    const std::string stem = ascii_lower(trim_end(component.substr(0, component.find('.')), " "));
    if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")))
        return is_digits(stem.substr(3));
    return stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" || stem == "conin$" || stem == "conout$";
}

bool is_literal(const std::string& component)
{
    // The test for points and blanks also catches a ".." that parse() could not resolve.
    return component.find('\0') == std::string::npos && !contains(component, ":")
        && component.find_first_not_of(". ") != std::string::npos && !is_device_name(component);
}

} // namespace

// "C:a" counts as anchored too, although it has no separator.
bool is_anchored(std::string_view path)
{
    return has_drive(path) || path.find_first_of(separators) == 0;
}

std::string normalize(std::string_view path)
{
    const Path parsed = parse(path);
    const std::string text = parsed.anchor + join(parsed.components, "\\");
    return text.empty() ? "." : text;
}

std::string file_name(std::string_view path)
{
    const auto separator = path.find_last_of(separators);
    if (separator != std::string_view::npos)
        return std::string(path.substr(separator + 1));
    // Without a separator a drive may still lead the name: "C:a.txt" gives "a.txt".
    return std::string(path.substr(has_drive(path) ? 2 : 0));
}

std::string parent(std::string_view path)
{
    // The name is always the tail of the path, so its size tells where the head ends.
    const std::string_view head = path.substr(0, path.size() - file_name(path).size());
    const std::string trimmed = trim_end(head, separators);
    // A root keeps its separator: the parent of "C:\a" is "C:\", since "C:" would mean the current
    // folder of that drive. The parent of "C:\a\b" is "C:\a".
    const bool is_root = trimmed.empty() || (trimmed.size() == 2 && has_drive(trimmed));
    return is_root ? std::string(head) : trimmed;
}

std::string extension(std::string_view path)
{
    // Leading points go first, so ".profile" has no extension, while ".a.txt" has ".txt".
    const std::string name = trim_start(file_name(path), ".");
    const auto point = name.rfind('.');
    return point == std::string::npos ? std::string() : name.substr(point);
}

std::string without_extension(std::string_view path)
{
    return std::string(path.substr(0, path.size() - extension(path).size()));
}

std::optional<std::vector<std::string>> components_inside(std::string_view root, std::string_view path)
{
    const Path base = parse(root);
    std::string joined = normalize(root);
    if (!joined.ends_with('\\'))
        joined += '\\';
    // Joining before parsing lets ".." act across the border: with root "C:\a", the path "b\..\c"
    // leads to "c", but "..\c" becomes "C:\c" and fails the match below.
    Path target = parse(is_anchored(path) ? path : joined.append(path));

    const auto is_same = [](const std::string& left, const std::string& right) { return lower(left) == lower(right); };
    // Compares whole components, so "C:\ab" does not count as inside "C:\a". `rest` points to the
    // first component beyond the root.
    const auto [unmatched, rest] = std::ranges::mismatch(base.components, target.components, is_same);
    if (!is_same(base.anchor, target.anchor) || unmatched != base.components.end())
        return std::nullopt;
    // Needed even after a match: an empty root matches everything, and "..\x" would otherwise pass
    // with its "..".
    if (!std::all_of(rest, target.components.end(), is_literal))
        return std::nullopt;
    return std::vector<std::string>(rest, target.components.end());
}

std::string utf8_prefix(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return std::string(text);
    std::size_t end = max_bytes;
    // Bytes of the form 10xxxxxx continue a character. Cutting "aé" (0x61, 0xC3, 0xA9) to 2 bytes
    // would split "é", so `end` steps back to 1.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end));
}

std::string safe_file_name(std::string_view name, std::size_t max_bytes)
{
    constexpr std::string_view reserved = "<>:\"/\\|?*";
    // Longer endings are no extension worth keeping whole.
    constexpr std::size_t longest_extension = 16;
    std::string safe;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            continue;
        safe += reserved.find(c) == std::string_view::npos ? c : '_';
    }
    // Must come before the test for emptiness, which it can bring about: a name of points alone
    // ends up empty.
    safe = trim_end(safe, ". ");
    if (safe.empty())
        return {};
    if (is_device_name(safe))
        safe.insert(0, "_");
    if (safe.size() <= max_bytes)
        return safe;
    std::string ending = extension(safe);
    // An ending as long as the limit would leave no room for a stem, and a longer one would make
    // the subtraction below wrap around.
    if (ending.size() > longest_extension || ending.size() >= max_bytes)
        ending.clear();
    // "abcdefgh.txt" with a limit of 8 keeps 4 bytes for ".txt" and gives "abcd.txt".
    const std::string stem = trim_end(utf8_prefix(safe, max_bytes - ending.size()), ". ");
    if (stem.empty())
        return utf8_prefix(safe, max_bytes);
    // What was cut may leave no more than a device name.
    return is_device_name(stem) ? "_" + stem + ending : stem + ending;
}

} // namespace tavrinox::text::windows_path
