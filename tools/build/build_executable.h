// The executable build: a program folder under "build" that runs anywhere, made by CMake. The main program is
// built here; the two sibling programs of the product have their own repositories, so for them the command lines
// are composed and the build says that their source is missing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/build/tool.h"

namespace tavrinox::build {

struct ExecutableTarget {
    std::string key;
    std::string product_name;
    std::string description;
    // Relative to the project root; the icon and the entry may be missing.
    std::string icon;
    std::string entry;
};

struct BuildRequest {
    const ExecutableTarget* target = nullptr;
    bool prepare = true;
    // Handed to CMake's configuration at the end, for instance -D options.
    Words extra;
};

// The switches --no-prepare and --prepare-vdds count before and after the target; everything after "--" is
// extra. Throws ValueError for a missing or unknown target or an unknown switch before the target.
BuildRequest parse_build_request(const Words& words);

struct BuildSettings {
    std::filesystem::path project_root;
    std::string file_version;
    std::string git_extra;
    std::string company_name;
};

// The commands that configure and build the target, to be run in the project root.
std::vector<Words> build_commands(const BuildRequest& request, const BuildSettings& settings);

// Where the compiler of the build looks for the headers of the libraries: the system's folders, or for a Windows
// cross build (an extra -DTAVRINOX_WINDOWS_PREFIX=...) that prefix, MinGW's folder and the system's for the
// libraries that are headers only.
std::vector<std::filesystem::path> library_header_folders(const BuildRequest& request);

// The names of the libraries that the program links whose headers none of `folders` holds.
std::vector<std::string> missing_libraries(const std::vector<std::filesystem::path>& folders);

// The folder that the build leaves: "build/" and the product name.
std::filesystem::path program_folder(const BuildRequest& request, const BuildSettings& settings);

// Checks that every library exists, runs the commands and gathers the program, "static", a non-empty "models",
// "runtime" and the licence texts into the program folder. Throws RuntimeError when the target's source or a library is
// missing or a step fails.
void build_executable(const BuildRequest& request, const BuildSettings& settings);

std::string build_usage(const std::string& program);

} // namespace tavrinox::build
