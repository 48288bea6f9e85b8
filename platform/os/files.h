// Whole files and their names. Failures throw NotFoundError, PermissionError or RuntimeError.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/file.h"

namespace tavrinox::os {

// These three never throw: what cannot be examined is not there.
bool path_exists(const Path& path);
bool is_file(const Path& path);
bool is_folder(const Path& path);

// Unlike std::filesystem::absolute, this leaves the path of a Windows share alone.
Path absolute_path(const Path& path);

std::string read_file(const Path& path);

// Writes under a temporary name ending in ".tmp", flushes, and renames. Whatever happens, `path` holds its old
// content or the new one, and a failure leaves no temporary file behind. The folder has to exist.
void write_file_atomically(const Path& path, std::string_view bytes, Access access = Access::standard);
void write_file_atomically(const Path& path, const std::function<void(File&)>& write, Access access = Access::standard);
// The same for the file `name`, a single component, in the folder that `folder` holds open: it is written and
// renamed in that folder, whatever the folder's name has come to mean since it was opened.
void write_file_atomically(const File& folder, const Path& name, std::string_view bytes);

// Removes what write_file_atomically() leaves behind when the process dies while it writes: the temporary files of
// `path` alone, or of every file in `folder`. Only for files that nothing else writes meanwhile. Never throws.
void remove_abandoned_temporaries_of(const Path& path);
void remove_abandoned_temporaries_in(const Path& folder);

// Writes atomically, creating missing folders, unless the file holds these bytes already. Returns whether it wrote.
bool update_file(const Path& path, std::string_view bytes, Access access = Access::standard);

// `folder` followed by `components`, each of which falls back to an entry that differs only in letter case.
// The result need not exist.
Path join_ignoring_case(const Path& folder, const std::vector<std::string>& components);

// The local file that `reference`, a path by Windows rules, names below `root`. It need not exist.
// Throws PermissionError with `refusal` when the reference leads anywhere else. Only the text is checked: a file
// of that name is opened by open_inside() (platform/os/inside.h), which follows its links.
Path resolve_inside(const Path& root, std::string_view reference, const std::string& refusal);

} // namespace tavrinox::os
