// Runs the build of the browser front end, but only when its sources or its output have changed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavrinox::build {

// Nothing if the folder does not exist. Dependencies, build by-products and source maps do not count.
std::optional<std::string> calculate_directory_hash(const std::filesystem::path& directory);

// Runs "npm install" if the front-end project has no dependency folder yet.
void install_frontend_dependencies(const std::filesystem::path& project_root);

// Throws ExitRequest if the project's build script fails.
void build_frontend(const std::filesystem::path& project_root);

} // namespace tavrinox::build
