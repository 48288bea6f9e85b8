#pragma once

#include <filesystem>

namespace tavrinox::build {

// Writes the source file that defines the ICON of every folder below "services/data_sources" that holds an
// "icon.ico": the file in Base64, as `tavrinox::<folder name>::ICON`, declared in the "icon.h" beside it.
// If an icon cannot be read, it throws and leaves the previous file as it is.
void generate_icons(const std::filesystem::path& project_root);

} // namespace tavrinox::build
