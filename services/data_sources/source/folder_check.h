// Whether a folder that a source reads its images from, or writes imports to, can serve: checked by the connection
// test before a configuration is saved and by the health check while it runs, so that a mistyped folder is named
// at once instead of failing every image.
#pragma once

#include <filesystem>
#include <string_view>

namespace tavrinox {

enum class FolderUse { read, write };

// Throws RuntimeError naming the folder by `label` and its path when it does not exist, cannot be listed or, for
// writing, cannot take a new file. Writing is tried with a hidden file that is removed at once.
void check_folder(const std::filesystem::path& folder, std::string_view label, FolderUse use);

} // namespace tavrinox
