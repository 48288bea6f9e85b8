// The version of a build, from git. Release tags have the form major.minor.patch.
#pragma once

#include <filesystem>
#include <string>

namespace tavrinox::build {

struct Versions {
    std::string file_version; // major.minor.patch.commits
    std::string git_extra; // the abbreviated commit hash, with "-dirty" for uncommitted changes
};

// The strict form, for executables that are handed out. Throws unless a release tag is reachable.
Versions get_versions(const std::filesystem::path& project_root);

// However git describes the commit, or "unknown".
std::string git_version(const std::filesystem::path& project_root);

// "0.2.0-22-g492856-dirty" becomes "0.2.0.22", "0.2.0" becomes "0.2.0.0", anything else "0.0.0.0".
std::string normalize_version(const std::string& git_version);

// Writes the source file that defines CURRENT_VERSION, and the installer's include file.
void generate_git_version(const std::filesystem::path& project_root);

} // namespace tavrinox::build
