#include "platform/os/files.h"

#include <random>

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/os/blob.h"
#include "platform/os/environment.h"
#include "platform/text/strings.h"
#include "platform/text/windows_path.h"

namespace tavrinox::os {
namespace {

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
    Path temporary = path;
    temporary += fmt::format(".{:08x}.tmp", std::random_device()());
    try {
        {
            File file = File::create(temporary, access);
            write(file);
            file.flush();
        }
        replace_file(temporary, path);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
}

bool update_file(const Path& path, std::string_view bytes)
{
    if (is_file(path) && read_file(path) == bytes)
        return false;
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    write_file_atomically(path, bytes);
    return true;
}

Path join_ignoring_case(const Path& folder, const std::vector<std::string>& components)
{
    Path exact = folder;
    for (const auto& component : components)
        exact /= path_from_utf8(component);
    if (path_exists(exact))
        return exact;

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

} // namespace tavrinox::os
