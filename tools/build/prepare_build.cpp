/*
 * Prepares the generated sources and assets ahead of the program's build, and places the assets
 * beside a built program. Expensive copies are avoided by comparing states: digests of the
 * contents for "static", and a list of names, sizes and times for the models. The steps run in a
 * fixed order because later ones read what earlier ones wrote, and an exception from one of them
 * stops the rest.
 */
#include "tools/build/prepare_build.h"

#include <fmt/format.h>

#include "core/security/security.h"
#include "platform/errors.h"
#include "platform/os/directory_walk.h"
#include "platform/os/files.h"
#include "tools/build/build_frontend.h"
#include "tools/build/build_icons.h"
#include "tools/build/build_static.h"
#include "tools/build/build_templates.h"
#include "tools/build/speech_models.h"
#include "tools/build/tool.h"
#include "tools/build/version.h"

namespace tavrinox::build {
namespace {

namespace fs = std::filesystem;

// Counts every file, unlike calculate_directory_hash, which leaves out dependencies, by-products
// and source maps.
std::string content_digest(const fs::path& directory)
{
    return digest_directory(directory, {}, [](const std::string&) { return false; });
}

// Names, sizes and times: enough to compare copies of trees that are too large to read at every build.
std::string listing(const fs::path& directory)
{
    std::string lines;
    for (const os::WalkedFolder& folder : os::walk_directory(directory)) {
        for (const std::string& name : folder.files) {
            const fs::path file = directory / folder.path / name;
            // A file that cannot be queried gives the error values of the two calls instead of an
            // exception.
            std::error_code ignored;
            lines += fmt::format("{} {} {}\n", (folder.path / name).string(), fs::file_size(file, ignored),
                                 fs::last_write_time(file, ignored).time_since_epoch().count());
        }
    }
    // Empty if the walk finds no files. Two trees compare equal only if copying has kept the
    // modification times.
    return lines;
}

// Everything that "static" is made from (the project fixes the minifier's version), and what it holds.
std::string static_state(const fs::path& root)
{
    return fmt::format("{}\n{}\n{}\n{}\n", calculate_directory_hash(root / "frontend/frontend_src").value_or(""),
                       content_digest(root / "frontend/static_template"), content_digest(root / "frontend/src_static"),
                       content_digest(root / "static"));
}

void rebuild_static(const fs::path& root)
{
    const fs::path state_file = root / "generated/static.state";
    // The tests go from cheap to costly, and the state file is read only if it exists. Since the
    // state covers "static" itself, a change made there by hand also causes a rebuild.
    if (fs::exists(state_file) && fs::exists(root / "static") && os::read_file(state_file) == static_state(root))
        return;

    // The old state goes first: if a later step fails, no state file is left to declare a
    // half-filled folder current.
    fs::remove(state_file);
    fs::remove_all(root / "static");
    // Both steps run before either result is tested, so that one run reports the problems of both.
    const bool copied = sync_static_template(root);
    const bool minified = minify_static(root);
    if (!copied || !minified)
        throw RuntimeError("Der Ordner static ist unvollständig.");
    // Computed anew, because the state includes the contents of "static", which have just changed.
    os::update_file(state_file, static_state(root));
}

void replace_tree(const fs::path& source, const fs::path& target)
{
    // Removing the target first gets rid of files that the source no longer has.
    fs::remove_all(target);
    copy_tree(source, target);
}

} // namespace

void prepare_build(const fs::path& project_root)
{
    say("\n=== Build vorbereiten ===");
    say("Projektroot: " + project_root.string());
    say("Static:      " + (project_root / "static").string());

    // The front end comes first because it writes its scripts into frontend/static_template/js,
    // which the next step copies into "static". The checksum is taken from "static" and so has to
    // wait until that folder is complete.
    build_frontend(project_root);
    rebuild_static(project_root);
    generate(project_root);
    generate_icons(project_root);
    generate_git_version(project_root);
    save_checksum(project_root / "static", project_root / "generated/checksum.cpp");
    prepare_speech_models(project_root);
}

void place_assets(const fs::path& project_root, const fs::path& program_folder)
{
    const fs::path assets = program_folder / "static";
    if (!fs::exists(assets) || content_digest(assets) != content_digest(project_root / "static"))
        replace_tree(project_root / "static", assets);

    const std::string models = listing(project_root / "models");
    // If the project has no model files, the program's own "models" folder is left alone rather
    // than emptied.
    if (!models.empty() && models != listing(program_folder / "models"))
        replace_tree(project_root / "models", program_folder / "models");
}

} // namespace tavrinox::build
