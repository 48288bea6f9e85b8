/*
 * Reads, replaces and looks up files by name. A write goes to a temporary sibling, which a rename
 * then puts in the place of the real file. The names of temporaries follow a pattern that the
 * clean-up functions parse back, so temporary_name() and file_of_temporary() have to change
 * together. Lookups that ignore letter case try the exact name before they list folders, and
 * resolve_inside() checks a reference as text before it looks at the disk.
 */
#include "platform/os/files.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/os/blob.h"
#include "platform/os/environment.h"
#include "platform/text/strings.h"
#include "platform/text/windows_path.h"

namespace tavrinox::os {
namespace {

constexpr std::string_view temporary_suffix = ".tmp";
constexpr std::size_t temporary_digits = 8;

// The temporary stays in the folder of `path`, so that the rename does not cross file systems. The
// number is padded to eight hex digits: a.json with 0x1f gives a.json.0000001f.tmp.
Path temporary_name(const Path& path)
{
    Path temporary = path;
    temporary += fmt::format(".{:0{}x}{}", std::random_device()(), temporary_digits, temporary_suffix);
    return temporary;
}

// The name that write_file_atomically() wrote `name` under, or nothing.
std::optional<Path> file_of_temporary(const Path& name)
{
    if (name.extension() != temporary_suffix)
        return std::nullopt;
    // Takes the name apart from its end: a.json.0000001f.tmp has the stem a.json.0000001f, whose
    // extension is a dot and eight digits, and a.json remains. Upper-case digits or another length
    // mean that the name does not fit the pattern.
    const std::u8string digits = name.stem().extension().u8string();
    const bool is_hex = digits.size() == temporary_digits + 1
        && std::all_of(digits.begin() + 1, digits.end(),
                       [](char8_t c) { return (c >= u8'0' && c <= u8'9') || (c >= u8'a' && c <= u8'f'); });
    if (!is_hex || name.stem().stem().empty())
        return std::nullopt;
    return name.stem().stem();
}

void remove_temporaries(const Path& folder, const std::function<bool(const Path& file)>& is_wanted)
{
    std::error_code error;
    // A folder that cannot be listed ends the loop as an empty one does.
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code ignored;
        const auto file = file_of_temporary(entry->path().filename());
        if (file && is_wanted(*file) && entry->is_regular_file(ignored))
            std::filesystem::remove(entry->path(), ignored);
    }
}

std::filesystem::file_status status_of(const Path& path)
{
    // The system would look at the name up to the NUL only.
    if (path.native().find(Path::value_type{}) != Path::string_type::npos)
        return std::filesystem::file_status(std::filesystem::file_type::not_found);
    std::error_code ignored;
    return std::filesystem::status(path, ignored);
}

Path entry_ignoring_case(const Path& folder, const std::string& name)
{
    // Windows ignores letter case by itself, and listing a large folder of a share is slow.
    const Path exact = folder / path_from_utf8(name);
    if (is_windows || path_exists(exact))
        return exact;
    // The first entry that matches in lower case wins, in whatever order the system lists them.
    const std::string wanted = text::lower(name);
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (text::lower(utf8_of(entry->path().filename())) == wanted)
            return entry->path();
    }
    return folder / name;
}

} // namespace

bool path_exists(const Path& path)
{
    return std::filesystem::exists(status_of(path));
}

bool is_file(const Path& path)
{
    return std::filesystem::is_regular_file(status_of(path));
}

bool is_folder(const Path& path)
{
    return std::filesystem::is_directory(status_of(path));
}

Path absolute_path(const Path& path)
{
    return text::windows_path::is_anchored(utf8_of(path)) ? path : std::filesystem::current_path() / path;
}

std::string read_file(const Path& path)
{
    return Blob::open(path).read();
}

void write_file_atomically(const Path& path, std::string_view bytes, Access access)
{
    write_file_atomically(path, [&](File& file) { file.write(bytes); }, access);
}

void write_file_atomically(const Path& path, const std::function<void(File&)>& write, Access access)
{
    const Path temporary = temporary_name(path);
    try {
        {
            // The inner block destroys the File before the rename, as Windows can refuse to rename
            // a file that is still open.
            File file = File::create(temporary, access);
            write(file);
            file.flush();
        }
        replace_file(temporary, path);
    } catch (...) {
        // A failed removal must not replace the exception that is under way.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
}

void write_file_atomically(const File& folder, const Path& name, std::string_view bytes)
{
    require_single_name(name);
    const Path temporary = temporary_name(name);
    try {
        {
            File file = File::create_in(folder, temporary);
            file.write(bytes);
            file.flush();
        }
        move_into(folder, temporary, folder, name);
    } catch (...) {
        remove_in(folder, temporary);
        throw;
    }
}

void remove_abandoned_temporaries_of(const Path& path)
{
    remove_temporaries(path.parent_path(), [&](const Path& file) { return file == path.filename(); });
}

void remove_abandoned_temporaries_in(const Path& folder)
{
    remove_temporaries(folder, [](const Path&) { return true; });
}

bool update_file(const Path& path, std::string_view bytes, Access access)
{
    // is_file() comes first because read_file() throws for a missing file. A file with equal
    // content is not rewritten, and so keeps its modification time.
    if (is_file(path) && read_file(path) == bytes)
        return false;
    if (path.has_parent_path())
        create_folders(path.parent_path(), access);
    write_file_atomically(path, bytes, access);
    return true;
}

Path join_ignoring_case(const Path& folder, const std::vector<std::string>& components)
{
    Path exact = folder;
    for (const auto& component : components)
        exact /= path_from_utf8(component);
    if (path_exists(exact))
        return exact;

    // Each component is looked up in the folder that the one before it resolved to: Images and
    // a.PNG below /data find /data/images/A.png. A component without a match is taken as given.
    Path path = folder;
    for (const auto& component : components)
        path = entry_ignoring_case(path, component);
    return path;
}

Path resolve_inside(const Path& root, std::string_view reference, const std::string& refusal)
{
    const auto components = text::windows_path::components_inside(utf8_of(root), reference);
    if (!components || !text::is_valid_utf8(reference))
        throw PermissionError(refusal);
    return join_ignoring_case(root, *components);
}

void create_folders(const Path& folder, Access access)
{
    if (access == Access::standard) {
        std::filesystem::create_directories(folder);
        return;
    }
    // Missing parents are made first, each with the same access: for /a/b/c where only /a exists,
    // b is made and then c. A root is its own parent, which ends the recursion.
    const Path parent = folder.parent_path();
    if (!parent.empty() && parent != folder && !std::filesystem::is_directory(parent))
        create_folders(parent, access);
    create_private_folder(folder);
}

} // namespace tavrinox::os
