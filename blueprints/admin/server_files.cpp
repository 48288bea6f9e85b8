/*
 * Serves two aids of the administration pages: a browser for folders on the server and a generator
 * for random secrets. A browse request falls back to the default folder when its path does not
 * exist, then lists the subfolders, with an entry for the parent where there is one, sorted by
 * name. Paths travel as UTF-8 strings in both directions, so a path from one answer can be sent
 * back as the next request.
 */
#include <algorithm>
#include <filesystem>

#include "blueprints/admin/handlers.h"
#include "platform/crypto/random.h"
#include "platform/text/strings.h"

namespace tavrinox {
namespace {

namespace fs = std::filesystem;

constexpr bool windows_paths = fs::path::preferred_separator == '\\';
// Where the folder browser starts: the system drive, or the root of the file system.
constexpr std::string_view default_folder = windows_paths ? "C:\\" : "/";
// All of these count as a separator at the end of a path; the first is the one inserted when
// joining.
constexpr std::string_view separators = windows_paths ? "\\/" : "/";
constexpr std::size_t secret_length = 32;

// u8string() gives UTF-8 on every platform, which JSON needs; its characters are copied because
// std::string holds plain char.
std::string utf8(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// With the error code, a path that cannot be examined counts as missing instead of throwing.
bool exists(const std::string& path)
{
    std::error_code error;
    return !path.empty() && fs::exists(fs::u8path(path), error);
}

// Adds a separator where one is needed: "/srv" and "data" give "/srv/data", but "/" and "srv" give
// "/srv". On Windows a bare "C:" gets none either, because "C:x" and "C:\x" are different paths.
std::string joined(const std::string& folder, const std::string& name)
{
    const bool needs_separator = !folder.empty() && separators.find(folder.back()) == std::string_view::npos
        && !(windows_paths && folder.back() == ':');
    return folder + (needs_separator ? std::string(1, separators.front()) : std::string()) + name;
}

// Trailing separators go first, as the parent of "/srv/data/" would otherwise be "/srv/data"
// itself. At the top there is no parent: "/" is stripped to an empty text, and "C:" is its own
// parent, so both give an empty result.
std::string parent_of(const std::string& folder)
{
    const std::string stripped = text::trim_end(folder, separators);
    const std::string parent = utf8(fs::u8path(stripped).parent_path());
    return parent == stripped ? std::string() : parent;
}

} // namespace

web::Response browse_directory(Application&, web::Request& request)
{
    std::string folder = request.arg("path").value_or(std::string(default_folder));
    if (!exists(folder))
        folder = default_folder;
    try {
        struct Entry {
            std::string name;
            std::string path;
        };
        std::vector<Entry> entries;
        if (const std::string parent = parent_of(folder); !parent.empty())
            entries.push_back({"..", parent});
        // Throws when the folder cannot be opened or is a file, which the handler below answers
        // with 400.
        for (const fs::directory_entry& item : fs::directory_iterator(fs::u8path(folder))) {
            std::error_code error;
            // An entry whose type cannot be read is skipped, so it does not end the whole listing.
            // Links to folders are followed and count as folders.
            if (!item.is_directory(error) || error)
                continue;
            std::string name = utf8(item.path().filename());
            // Must be built before the name is moved into the entry.
            std::string path = joined(folder, name);
            entries.push_back({std::move(name), std::move(path)});
        }
        // Ignores case, and names that differ in case alone keep the order in which they were
        // read. The ".." entry is sorted along with the rest; its dot puts it ahead of digits and
        // letters.
        std::ranges::stable_sort(entries, {}, [](const Entry& entry) { return text::lower(entry.name); });

        Json items = Json::array();
        for (Entry& entry : entries)
            items.push_back({{"name", std::move(entry.name)}, {"path", std::move(entry.path)}, {"is_dir", true}});
        return web::json_response({{"current_path", folder}, {"items", std::move(items)}});
    } catch (const std::exception& error) {
        return web::json_response({{"error", error.what()}}, 400);
    }
}

web::Response generate_secret(Application&, web::Request&)
{
    // Draws 32 characters from 62 letters and digits, so the secret needs no escaping in JSON or
    // in a URL.
    return web::json_response(
        {{"secret",
          crypto::random_text(secret_length, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")}});
}

} // namespace tavrinox
