// Proves that the static web assets beside the program are the ones it was built with.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tavrinox {

// SHA-256, in hexadecimal, over the relative path and the content of each file of a tree.
std::string digest_directory(const std::filesystem::path& directory, const std::set<std::string>& ignored_dirs,
                             const std::function<bool(const std::string& name)>& is_ignored_file);

// Throws NotFoundError if `static_dir` is no folder.
std::string calculate_static_checksum(const std::filesystem::path& static_dir);

// Writes the source file that defines STATIC_CHECKSUM. A file that is up to date stays untouched.
void save_checksum(const std::filesystem::path& static_dir, const std::filesystem::path& output_file);

// Why `static_dir` is not the folder whose digest is `expected_checksum`, or nothing when it is.
// Throws if a file cannot be read.
std::optional<std::string> static_integrity_failure(const std::filesystem::path& static_dir,
                                                    std::string_view expected_checksum);

} // namespace tavrinox
