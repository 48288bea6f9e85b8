/*
 * Fills "models" in three steps that share nothing but the folder's content: unpack, rename, clean
 * up. The renaming works on what the unpacking left, so the order matters. A failing archive is
 * only reported and the build goes on, while an error in listing or renaming folders reaches the
 * caller.
 */
#include "tools/build/speech_models.h"

#include <regex>
#include <set>

#include <fmt/format.h>

#include "platform/os/directory_walk.h"
#include "tools/build/tar_archive.h"
#include "tools/build/tool.h"

namespace tavrinox::build {
namespace {

namespace fs = std::filesystem;

// The names are collected before anything is done with them, so callers can rename and delete in
// the folder without disturbing a running iteration. The set also puts them in text order.
std::set<std::string> model_entries(const fs::path& folder, std::string_view ending = {})
{
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("vosk-model-") && name.ends_with(ending))
            names.insert(std::move(name));
    }
    return names;
}

void unpack_archives(const fs::path& source, const fs::path& models)
{
    const auto archives = model_entries(source, ".tar.gz");
    if (archives.empty())
        say(fmt::format("WARNUNG: Keine 'vosk-model-*.tar.gz' Dateien in {} gefunden!", source.string()));
    for (const std::string& name : archives) {
        say(fmt::format("Entpacke {} nach {}...", name, models.string()));
        try {
            extract_tar_gz(source / name, models);
            say(fmt::format("-> {} erfolgreich entpackt.", name));
        } catch (const std::exception& error) {
            say(fmt::format("FEHLER beim Entpacken von {}: {}", name, error.what()));
        }
    }
}

void give_stable_names(const fs::path& models)
{
    // Keeps the size, language and region and drops the rest: "vosk-model-small-en-us-0.15"
    // becomes "vosk-model-small-en-us".
    const std::regex stable_part("^vosk-model-(?:small-)?[a-z]{2,3}(?:-[a-z]{2,4})?");
    for (const std::string& name : model_entries(models)) {
        std::smatch match;
        // A folder whose name is already stable must be skipped: it would be its own target and be
        // deleted below.
        if (!fs::is_directory(models / name) || !std::regex_search(name, match, stable_part) || match.str() == name)
            continue;
        const fs::path target = models / match.str();
        // Two versions of a model share one target, and the later in text order wins:
        // "vosk-model-de-0.22" replaces "vosk-model-de-0.15".
        if (fs::exists(target)) {
            say(fmt::format("Zielordner {} existiert bereits. Überschreibe...", match.str()));
            fs::remove_all(target);
        }
        say(fmt::format("Benenne {} dynamisch um zu {}...", name, match.str()));
        fs::rename(models / name, target);
    }
}

void remove_metadata_files(const fs::path& models)
{
    say("Bereinige macOS-Metadaten-Dateien (._*)...");
    int count = 0;
    for (const os::WalkedFolder& folder : os::walk_directory(models)) {
        for (const std::string& name : folder.files) {
            // With an error code, a file that cannot be deleted is passed over and not counted,
            // instead of ending the build.
            std::error_code ignored;
            if (name.starts_with("._") && fs::remove(models / folder.path / name, ignored))
                ++count;
        }
    }
    if (count > 0)
        say(fmt::format("-> {} versteckte macOS-Metadaten-Dateien erfolgreich gelöscht.", count));
}

} // namespace

void prepare_speech_models(const fs::path& project_root)
{
    const fs::path models = project_root / "models";
    const fs::path source = project_root / "vosk";
    // The folder's existence alone counts as done, whatever it holds: an archive added later is
    // unpacked only once "models" has been removed.
    if (fs::exists(models)) {
        say(fmt::format("--- Ordner {} existiert bereits. Überspringe Entpacken ---", models.string()));
        return;
    }
    // Made even if there is nothing to unpack, so the next run stops at the check above.
    fs::create_directories(models);
    // Voice commands are optional: without archives to unpack there is nothing to say here, and the voice server
    // names a missing model when they are switched on.
    if (!fs::exists(source))
        return;
    say(fmt::format("--- Ordner {} existiert nicht. Entpacke die Vosk-Modelle aus {} ---", models.string(),
                    source.string()));
    unpack_archives(source, models);
    give_stable_names(models);
    remove_metadata_files(models);
}

} // namespace tavrinox::build
