/*
 * Condenses a folder into one SHA-256 checksum, and either writes it out as a C++ constant or
 * compares it with an expected one. Both ways go through calculate_static_checksum(), so they skip
 * the same files and folders and their results can be compared.
 */
#include "core/security/security.h"

#include <fmt/format.h>

#include "platform/crypto/digest.h"
#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "platform/os/directory_walk.h"
#include "platform/os/file.h"
#include "platform/os/files.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"

namespace tavrinox {
namespace {

// Changing either set changes the checksum of a folder that holds such entries, so the constant
// must then be generated again.
const std::set<std::string> IGNORED_DIRS{".git", "__pycache__"};
const std::set<std::string> IGNORED_FILES{".DS_Store"};

} // namespace

std::string digest_directory(const std::filesystem::path& directory, const std::set<std::string>& ignored_dirs,
                             const std::function<bool(const std::string& name)>& is_ignored_file)
{
    crypto::Digest digest("sha256");
    for (const os::WalkedFolder& folder : os::walk_directory(directory, ignored_dirs)) {
        for (const std::string& name : folder.files) {
            if (is_ignored_file(name))
                continue;
            // The path goes in before the content, so renaming a file changes the result.
            // "css\main.css" is digested as "css/main.css", which makes Windows and other systems
            // agree. The order of the files counts as well, and empty folders leave no trace.
            digest.update(text::replace_all(os::utf8_of(folder.path / os::path_from_utf8(name)), "\\", "/"));
            digest.update(os::Blob::open(directory / folder.path / os::path_from_utf8(name)));
        }
    }
    return text::to_hex(digest.finish());
}

std::string calculate_static_checksum(const std::filesystem::path& static_dir)
{
    if (!os::is_folder(static_dir))
        throw NotFoundError("Static-Verzeichnis nicht gefunden: " + os::utf8_of(static_dir));
    return digest_directory(static_dir, IGNORED_DIRS,
                            [](const std::string& name) { return IGNORED_FILES.contains(name); });
}

void save_checksum(const std::filesystem::path& static_dir, const std::filesystem::path& output_file)
{
    const std::string checksum = calculate_static_checksum(static_dir);
    // The line is C++ source that defines STATIC_CHECKSUM, so the new value takes effect once it
    // is compiled in.
    if (os::update_file(output_file,
                        fmt::format("const std::string_view tavrinox::STATIC_CHECKSUM = \"{}\";\n", checksum)))
        logging::write_to_console("Neue statische Prüfsumme generiert: " + checksum);
}

std::optional<std::string> static_integrity_failure(const std::filesystem::path& static_dir,
                                                    std::string_view expected_checksum)
{
    // Tested here first so that a missing folder comes back as a text; calculate_static_checksum()
    // would throw NotFoundError. Exceptions while the files are read still reach the caller.
    if (!os::is_folder(static_dir))
        return "Integritätsprüfung fehlgeschlagen: static-Ordner nicht gefunden: "
            + os::utf8_of(std::filesystem::absolute(static_dir));
    // Compared as text, so the expected value must be written just as text::to_hex() writes it,
    // letter case included.
    if (calculate_static_checksum(static_dir) != expected_checksum)
        return "MANIPULATIONSVERDACHT: Die Prüfsumme des static-Ordners stimmt nicht überein!";
    logging::info("Integritätsprüfung des static-Ordners erfolgreich.");
    return std::nullopt;
}

} // namespace tavrinox
