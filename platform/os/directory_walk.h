#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/os/file.h"

namespace tavrinox::os {

struct WalkedFolder {
    std::filesystem::path path; // relative to the root of the walk; empty for the root itself
    std::vector<std::string> files; // the names of everything in it that is no folder
};

// Lists a tree depth first, each folder before those in it, names in the order of their UTF-8 bytes.
// Links to folders, folders that cannot be listed and folders with a `skipped` name are passed over.
std::vector<WalkedFolder> walk_directory(const std::filesystem::path& root, const std::set<std::string>& skipped = {});

struct WalkedEntries {
    std::filesystem::path path; // relative to the root of the walk; empty for the root itself
    std::vector<FolderEntry> files; // what in it is neither folder nor link, in the order of the UTF-8 names
};

// Lists the tree of the folder that `root` holds open as walk_directory() does, each folder opened through the one
// that holds it: a name that is swapped for a link meanwhile takes the walk nowhere else. Links and junctions are
// passed over, as neither files nor folders.
std::vector<WalkedEntries> walk_folder(const File& root);

} // namespace tavrinox::os
