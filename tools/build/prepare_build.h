// Brings a source tree into the state from which the program is compiled. What is up to date stays
// untouched, so nothing is compiled again needlessly. Only one process at a time may prepare a tree:
// callers hold a lock on generated/.lock.
#pragma once

#include <filesystem>

namespace tavrinox::build {

// Makes "static", the source files in "generated", and "models".
void prepare_build(const std::filesystem::path& project_root);

// Brings the copies of "static" and of a non-empty "models" in a program's folder up to date.
void place_assets(const std::filesystem::path& project_root, const std::filesystem::path& program_folder);

} // namespace tavrinox::build
