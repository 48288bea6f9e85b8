/*
 * Runs the npm build of the front end only when needed. It compares the current hashes of the
 * source and output folders with those stored in a state file in the project root after the last
 * successful build. A difference in either one installs missing dependencies, runs the build and
 * stores both hashes anew.
 */
#include "tools/build/build_frontend.h"

#include <fmt/format.h>

#include "core/security/security.h"
#include "platform/errors.h"
#include "platform/os/files.h"
#include "platform/text/json.h"
#include "tools/build/tool.h"

namespace tavrinox::build {
namespace {

namespace fs = std::filesystem;

constexpr const char* BUILD_STATE_FILE = ".frontend_build_state.json";
constexpr const char* FRONTEND_DIR = "frontend/frontend_src";
constexpr const char* OUTPUT_DIR = "frontend/static_template/js";

// A missing folder becomes a JSON null, the same value that a hash absent from the state defaults
// to. A folder that is missing now and was never recorded thus counts as unchanged.
Json current_hash(const fs::path& directory)
{
    const auto hash = calculate_directory_hash(directory);
    return hash ? Json(*hash) : Json();
}

Json load_build_state(const fs::path& root)
{
    try {
        return Json::parse(os::read_file(root / BUILD_STATE_FILE));
    } catch (const std::exception&) {
        // A missing or unreadable state is no error: with an empty object, every folder that
        // exists counts as changed, and the build runs.
        return Json::object();
    }
}

void save_build_state(const fs::path& root, const Json& source_hash, const Json& output_hash)
{
    const Json state{{"source_hash", source_hash}, {"output_hash", output_hash}};
    os::write_file_atomically(root / BUILD_STATE_FILE, state.dump(2));
}

} // namespace

std::optional<std::string> calculate_directory_hash(const fs::path& directory)
{
    if (!fs::exists(directory))
        return std::nullopt;
    return digest_directory(directory, {"dist", "__pycache__", ".git", "node_modules", "build"},
                            [](const std::string& name) { return name.ends_with(".map"); });
}

void install_frontend_dependencies(const fs::path& project_root)
{
    const fs::path project = project_root / FRONTEND_DIR;
    // Only the presence of node_modules is tested; an existing folder is taken as it is.
    if (!fs::exists(project / "package.json") || fs::exists(project / "node_modules"))
        return;
    say("\n=== npm install frontend ===\n");
    run_checked({"npm", "install"}, project);
}

void build_frontend(const fs::path& project_root)
{
    const fs::path sources = project_root / FRONTEND_DIR;
    const fs::path output = project_root / OUTPUT_DIR;
    say(fmt::format("--- Prüfe Frontend Änderungen in {} ---", sources.string()));
    say(fmt::format("--- Prüfe Frontend Ausgabe in {} ---", output.string()));

    const Json state = load_build_state(project_root);
    const bool sources_changed = current_hash(sources) != state.value("source_hash", Json());
    // The output is compared as well, so deleting or editing built files by hand also leads to a
    // new build.
    const bool output_changed = current_hash(output) != state.value("output_hash", Json());
    if (!sources_changed && !output_changed) {
        say("--- Keine Änderungen erkannt, Build übersprungen ---");
        return;
    }
    if (sources_changed)
        say("--- Änderungen im Frontend-Quellordner erkannt ---");
    if (output_changed)
        say("--- Änderungen im Frontend-Ausgabeordner erkannt ---");
    say("--- Starte Frontend Build ---");

    install_frontend_dependencies(project_root);
    try {
        run_checked({"npm", "run", "build"}, sources);
    } catch (const CommandFailed& error) {
        say(fmt::format("--- FEHLER beim Build: {} ---", error.what()));
        // Leaves before the state is saved, so the next run sees the same differences and builds
        // again.
        throw ExitRequest(1);
    }
    // Both folders are hashed again because the build has just written the output. Storing the
    // hash from before the build would make the next run find a change.
    save_build_state(project_root, current_hash(sources), current_hash(output));
    say("--- Build erfolgreich abgeschlossen ---");
}

} // namespace tavrinox::build
