#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tavrinox::os {

struct WalkedFolder {
    std::filesystem::path path; // relative to the root of the walk; empty for the root itself
    std::vector<std::string> files; // the names of everything in it that is no folder
};

// Lists a tree depth first, each folder before those in it, names in the order of their UTF-8 bytes.
// Links to folders, folders that cannot be listed and folders with a `skipped` name are passed over.
std::vector<WalkedFolder> walk_directory(const std::filesystem::path& root, const std::set<std::string>& skipped = {});

} // namespace tavrinox::os
