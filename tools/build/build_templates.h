#pragma once

#include <filesystem>

namespace tavrinox::build {

// Writes the source file that defines ALL_TEMPLATES from the folder "templates". If a template cannot
// be read or is not UTF-8, it throws and leaves the previous file as it is.
void generate(const std::filesystem::path& project_root);

} // namespace tavrinox::build
