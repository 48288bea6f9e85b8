#include "tools/build/tar_archive.h"

#include <algorithm>
#include <memory>
#include <string>

#include <archive.h>
#include <archive_entry.h>

#include "platform/errors.h"

namespace tavrinox::build {
namespace {

namespace fs = std::filesystem;

void check(archive* reader, int status)
{
    if (status >= ARCHIVE_WARN)
        return;
    const char* message = archive_error_string(reader);
    throw RuntimeError(message ? message : "Archiv nicht lesbar");
}

// Where `path` really is, given the links that exist by now.
fs::path resolve_inside(const fs::path& root, const fs::path& path)
{
    fs::path resolved = fs::weakly_canonical(root / path);
    if (std::ranges::mismatch(root, resolved).in1 != root.end())
        throw PermissionError(path.string() + " liegt außerhalb des Zielordners");
    return resolved;
}

fs::path relative_link_target(const std::string& name, const fs::path& target)
{
    if (target.has_root_path())
        throw PermissionError(name + " verweist auf einen absoluten Pfad");
    return target;
}

void make_safe(archive_entry* entry, const fs::path& root)
{
    const char* recorded_name = archive_entry_pathname(entry);
    std::string name = recorded_name ? recorded_name : "";
    name.erase(0, name.find_first_not_of("/\\"));
    resolve_inside(root, name);

    // The last part is not resolved: a link of that name is replaced, not written through.
    const fs::path folder = resolve_inside(root, fs::path(name).parent_path());
    archive_entry_copy_pathname(entry, (folder / fs::path(name).filename()).string().c_str());

    const auto type = archive_entry_filetype(entry);
    if (const char* hard_target = archive_entry_hardlink(entry))
        archive_entry_copy_hardlink(entry,
                                    resolve_inside(root, relative_link_target(name, hard_target)).string().c_str());
    else if (const char* soft_target = archive_entry_symlink(entry))
        resolve_inside(root, folder / relative_link_target(name, soft_target));
    else if (type != AE_IFREG && type != AE_IFDIR)
        throw PermissionError(name + " ist eine Spezialdatei");

    archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | (type == AE_IFDIR ? 0700 : 0600));
}

} // namespace

void extract_tar_gz(const fs::path& archive_file, const fs::path& destination)
{
    const std::unique_ptr<archive, decltype(&archive_read_free)> owner(archive_read_new(), archive_read_free);
    archive* reader = owner.get();
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    check(reader, archive_read_open_filename(reader, archive_file.string().c_str(), 65536));

    // The names handed over contain no links or dots any more; these flags refuse any that slipped through.
    constexpr int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
    const fs::path root = fs::canonical(destination);
    while (true) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader, &entry);
        if (status == ARCHIVE_EOF)
            return;
        check(reader, status);
        make_safe(entry, root);
        // A member that could not be written is reported as a mere warning.
        check(reader, archive_read_extract(reader, entry, flags) == ARCHIVE_OK ? ARCHIVE_OK : ARCHIVE_FAILED);
    }
}

} // namespace tavrinox::build
