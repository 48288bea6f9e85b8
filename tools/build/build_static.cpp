/*
 * Fills the folder "static" from two sources, one copied as it stands and one mirrored file by
 * file with scripts and style sheets sent through esbuild. Problems with single files are reported
 * and turned into a false result, so the caller decides whether an incomplete folder is
 * acceptable. A missing source folder gives a complaint but still counts as success.
 */
#include "tools/build/build_static.h"

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/os/directory_walk.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/text/strings.h"
#include "tools/build/build_frontend.h"
#include "tools/build/tool.h"

namespace tavrinox::build {
namespace {

namespace fs = std::filesystem;

// In lower case and without the dot. Leading dots belong to the name.
std::string suffix_of(const std::string& name)
{
    // "app.min.JS" gives "js". In ".js" the last dot at 0 lies before the first other character at
    // 1, so there is no suffix; a name of dots only has none either.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot < name.find_first_not_of('.'))
        return {};
    return text::ascii_lower(name.substr(dot + 1));
}

void mirror_file(const fs::path& project_root, const fs::path& source, const fs::path& target)
{
    const std::string suffix = suffix_of(source.filename().string());
    if (suffix != "js" && suffix != "css") {
        copy_tree(source, target);
        return;
    }
    const fs::path esbuild = project_root / "frontend/frontend_src/node_modules/.bin/esbuild";
    // The text goes in through standard input, where esbuild sees no file name, so the loader has
    // to be named from the suffix.
    const auto result = os::run_process({esbuild.string(), "--minify", "--loader=" + suffix}, {}, read_text(source));
    if (result.exit_code != 0)
        throw RuntimeError(result.errors);
    // With exit code 0 the error output holds no failure, so it is passed on as a message and the
    // result is still written.
    if (!result.errors.empty())
        complain(source.string() + ": " + result.errors);
    // Reached only after a successful run, so a failed one leaves the target as it was.
    os::write_file_atomically(target, result.output);
}

} // namespace

bool sync_static_template(const fs::path& project_root)
{
    const fs::path source = project_root / "frontend/static_template";
    fs::create_directories(project_root / "static");
    if (!fs::exists(source)) {
        complain("static_template nicht gefunden: " + source.string());
        return true;
    }

    say("Kopiere statische Templates...");
    try {
        copy_tree(source, project_root / "static");
        // Only RuntimeError becomes a false result; other exceptions, such as those from creating
        // the folder above, reach the caller.
        return true;
    } catch (const RuntimeError& error) {
        complain(fmt::format("Fehler beim Kopieren der Templates: {}", error.what()));
        return false;
    }
}

bool minify_static(const fs::path& project_root)
{
    const fs::path source_root = project_root / "frontend/src_static";
    const fs::path target_root = project_root / "static";
    fs::create_directories(target_root);
    if (!fs::exists(source_root)) {
        complain("src_static nicht gefunden: " + source_root.string());
        return true;
    }

    // Has to come before the loop, which starts esbuild from the front end's node_modules.
    install_frontend_dependencies(project_root); // the minifier is one of them
    say("Starte rekursive Minimierung der statischen Struktur...");
    bool complete = true;
    for (const os::WalkedFolder& folder : os::walk_directory(source_root)) {
        // Done for each walked folder before its files, so that the targets have a place to go;
        // folders without files are mirrored too.
        fs::create_directories(target_root / folder.path);
        for (const std::string& name : folder.files) {
            const fs::path source = source_root / folder.path / name;
            try {
                mirror_file(project_root, source, target_root / folder.path / name);
            } catch (const std::exception& error) {
                // One bad file does not stop the rest: the loop goes on, and the flag remembers
                // the failure for the result.
                complain(fmt::format("Fehler bei Datei {}: {}", source.string(), error.what()));
                complete = false;
            }
        }
    }
    if (complete)
        say("Statische Struktur erfolgreich gespiegelt und minimiert.");
    return complete;
}

} // namespace tavrinox::build
