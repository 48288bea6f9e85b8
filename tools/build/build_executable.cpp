/*
 * Turns command words into a finished program folder for one target. Parsing picks an entry of a
 * fixed table and collects the words meant for CMake; the request and the settings then give the
 * configure and build commands. The build prints these commands, checks the entry source and the
 * library headers, runs the commands, and only after that replaces the program folder with the
 * results and the project's data. The request points into the table, so the functions that read
 * its target need a request that parsing has completed.
 */
#include "tools/build/build_executable.h"

#include <algorithm>
#include <array>

#include "platform/errors.h"

namespace tavrinox::build {
namespace fs = std::filesystem;

namespace {

// Requests keep pointers to these entries, which stay valid because the array lives as long as the
// program. The product name is both a CMake value and the name of the program folder, so changing
// it moves the result.
const std::array<ExecutableTarget, 3> targets = {{
    {"orvanis", "Orvanis 4 Web", "Orvanis 4 Web", "static/images/favicon/favicon.ico", "tavrinox.cpp"},
    {"remote_proxy", "Orvanis 4 Web Remote Proxy", "Orvanis 4 Web Remote Proxy", "static/images/favicon/favicon.ico",
     "remote_proxy.cpp"},
    {"vdds", "Orvanis 4 Web VDDS Gateway", "Orvanis 4 Web VDDS Gateway", "vdds_gateway.ico", "vdds.cpp"},
}};

// What a folder of the program holds besides the executable, when the project has it.
const std::array<const char*, 3> data_folders = {"static", "models", "runtime"};
// A file that the project root lacks is skipped without a message.
const std::array<const char*, 5> data_files = {"LICENSE", "NOTICE", "EULA.md", "THIRD_PARTY_LICENSES.md",
                                               "THIRD_PARTY_LICENSES_FRONTEND.md"};

struct Library {
    const char* name;
    // A header that its development files install, relative to a folder of headers.
    const char* header;
};

// The libraries that the program links, or that it loads at run time and needs the header of.
const std::array<Library, 18> libraries = {{
    {"Boost.Beast", "boost/beast.hpp"},
    {"OpenSSL", "openssl/ssl.h"},
    {"curl", "curl/curl.h"},
    {"DCMTK", "dcmtk/dcmdata/dctk.h"},
    {"OpenJPEG", "openjpeg-2.5/openjpeg.h"},
    {"libjpeg-turbo", "jpeglib.h"},
    {"libpng", "png.h"},
    {"libtiff", "tiffio.h"},
    {"libwebp", "webp/decode.h"},
    {"zlib", "zlib.h"},
    {"libzip", "zip.h"},
    {"SQLite", "sqlite3.h"},
    {"ODBC", "sql.h"},
    {"Firebird", "ibase.h"},
    {"gumbo", "gumbo.h"},
    {"utf8proc", "utf8proc.h"},
    {"fmt", "fmt/format.h"},
    {"nlohmann JSON", "nlohmann/json.hpp"},
}};

// Each key gets a folder of its own, so the targets do not share CMake's cached configuration:
// "vdds" gives build/executable/vdds. The path is relative, so it holds only in the project root
// or with the root put before it.
fs::path build_folder(const BuildRequest& request)
{
    return fs::path("build") / "executable" / request.target->key;
}

bool is_empty_folder(const fs::path& folder)
{
    // The first test is needed because opening an iterator on a missing folder throws. A
    // default-made iterator is the end, so equality means no entries at all; a folder that holds
    // just an empty subfolder is not empty.
    return fs::is_directory(folder) && fs::directory_iterator(folder) == fs::directory_iterator();
}

} // namespace

// Goes through the words once, and the order of the branches decides what a word means. For
// example, "orvanis -- --no-prepare" leaves the preparation on and puts "--no-prepare" into the
// extra words, while "orvanis --no-prepare" turns it off and leaves them empty.
BuildRequest parse_build_request(const Words& words)
{
    BuildRequest request;
    // Wins when both switches are given: "vdds --prepare-vdds --no-prepare" prepares nothing.
    bool no_prepare = false;
    bool prepare_vdds = false;
    bool is_extra = false;
    for (const std::string& word : words) {
        // Options count after the target, and nothing counts after the "--" that opens the extra words.
        if (is_extra) { // NOLINT(bugprone-branch-clone)
            request.extra.push_back(word);
        } else if (word == "--" && request.target && request.extra.empty()) {
            // Only a "--" that opens the extra words is dropped; one after them is passed on.
            is_extra = true;
        } else if (word == "--no-prepare") {
            no_prepare = true;
        } else if (word == "--prepare-vdds") {
            prepare_vdds = true;
        } else if (request.target) {
            // Once the target is known, an unknown switch or a second target name is no error
            // here: "orvanis vdds" builds orvanis and hands "vdds" to CMake.
            request.extra.push_back(word);
        } else if (word.starts_with("-")) {
            // A "--" before the target ends here too, because the branch that drops it asks for a
            // target.
            throw ValueError("Unbekannte Option: " + word);
        } else {
            const auto found = std::find_if(targets.begin(), targets.end(),
                                            [&](const ExecutableTarget& target) { return target.key == word; });
            if (found == targets.end())
                throw ValueError("Unbekanntes Ziel: " + word + " (orvanis, remote_proxy oder vdds)");
            // Points at the table entry itself, not at a local copy, so the pointer outlives this
            // call.
            request.target = &*found;
        }
    }
    // Reached without a target when there are no words, or nothing but the two switches.
    if (!request.target)
        throw ValueError("Kein Ziel angegeben (orvanis, remote_proxy oder vdds)");
    // The gateway has no preparation of its own unless asked for.
    request.prepare = !no_prepare && (request.target->key != "vdds" || prepare_vdds);
    return request;
}

// Runs nothing, but looks on the disk for the icon. The target is dereferenced unchecked, so it
// must not be null. Each word becomes one argument, which is why the product names can contain
// spaces without quotes.
std::vector<Words> build_commands(const BuildRequest& request, const BuildSettings& settings)
{
    const ExecutableTarget& target = *request.target;
    const std::string folder = build_folder(request).generic_string();
    Words configure = {
        "cmake",
        "-S",
        ".",
        "-B",
        folder,
        "-G",
        "Ninja",
        "-DCMAKE_BUILD_TYPE=Release",
        "-DTAVRINOX_TESTS=OFF",
        std::string("-DTAVRINOX_PREPARE=") + (request.prepare ? "ON" : "OFF"),
        "-DTAVRINOX_COMPANY_NAME=" + settings.company_name,
        "-DTAVRINOX_PRODUCT_NAME=" + target.product_name,
        "-DTAVRINOX_FILE_VERSION=" + settings.file_version,
        "-DTAVRINOX_FILE_DESCRIPTION=" + target.description + " (" + settings.git_extra + ")",
    };
    // The icon is looked up below the project root but passed on as a relative path. If it is
    // missing, the option is left out and the build goes on.
    if (!target.icon.empty() && fs::exists(settings.project_root / target.icon))
        configure.push_back("-DTAVRINOX_ICON=" + target.icon);
    // The extra words come last because CMake lets a later -D replace an earlier one for the same
    // variable: an extra -DTAVRINOX_COMPANY_NAME=X overrides the company name from the settings.
    configure.insert(configure.end(), request.extra.begin(), request.extra.end());
    // The order matters: the second command builds in the folder that the first one configures.
    return {configure, {"cmake", "--build", folder, "--target", "tavrinox"}};
}

// With the extra word -DTAVRINOX_WINDOWS_PREFIX=/opt/win the result is /opt/win/include, MinGW's
// folder and then the two system folders. The option must be a single word, since name and value
// are cut apart at the length of the prefix.
std::vector<fs::path> library_header_folders(const BuildRequest& request)
{
    const std::vector<fs::path> system = {"/usr/include", "/usr/include/x86_64-linux-gnu"};
    constexpr std::string_view prefix_option = "-DTAVRINOX_WINDOWS_PREFIX=";
    for (const std::string& word : request.extra) {
        if (word.starts_with(prefix_option)) {
            std::vector<fs::path> folders = {fs::path(word.substr(prefix_option.size())) / "include",
                                             "/usr/x86_64-w64-mingw32/include"};
            folders.insert(folders.end(), system.begin(), system.end());
            return folders;
        }
    }
    return system;
}

// A library counts as found if at least one folder holds its header, so the order of the folders
// has no effect. The names come in the order of the table, and an empty list of folders reports
// every library.
std::vector<std::string> missing_libraries(const std::vector<fs::path>& folders)
{
    std::vector<std::string> missing;
    for (const Library& library : libraries) {
        const auto holds = [&](const fs::path& folder) { return fs::is_regular_file(folder / library.header); };
        if (std::none_of(folders.begin(), folders.end(), holds))
            missing.push_back(library.name);
    }
    return missing;
}

fs::path program_folder(const BuildRequest& request, const BuildSettings& settings)
{
    return settings.project_root / "build" / request.target->product_name;
}

// The checks come before the first command, and the old program folder is removed only after the
// last one. A missing source, a missing library or a failed build therefore leaves the previous
// program in place.
void build_executable(const BuildRequest& request, const BuildSettings& settings)
{
    const fs::path& root = settings.project_root;
    // Composed and printed before the checks, so the command lines appear even for a target whose
    // source is missing.
    const std::vector<Words> commands = build_commands(request, settings);
    for (const Words& command : commands) {
        std::string line;
        // For display only: words with spaces are not quoted, so the line may not work when pasted
        // into a shell. The commands are run from the separate words.
        for (const std::string& word : command)
            line += (line.empty() ? "" : " ") + word;
        say("\n=== Executable-Build ===\n\n" + line + "\n");
    }
    if (!fs::exists(root / request.target->entry))
        throw RuntimeError("Der Quellcode von " + request.target->product_name + " (" + request.target->entry
                           + ") fehlt in diesem Repository.");
    // Collects every missing name before throwing, so that one run shows all that has to be
    // installed.
    if (const auto missing = missing_libraries(library_header_folders(request)); !missing.empty()) {
        std::string names;
        for (const std::string& name : missing)
            names += (names.empty() ? "" : ", ") + name;
        throw RuntimeError("Diese Bibliotheken fehlen für den Build: " + names);
    }
    for (const Words& command : commands)
        run_checked(command, root);

    // Made afresh, so that nothing of an earlier build stays behind.
    const fs::path folder = program_folder(request, settings);
    fs::remove_all(folder);
    fs::create_directories(folder);
    // CMake's folder is relative, so the root goes before it here. Of the names below, those that
    // the build did not produce are skipped.
    const fs::path built = root / build_folder(request) / "bin";
    // The build places the libraries that the program loads at run time, such as the speech library, in runtime/.
    for (const char* name : {"tavrinox", "tavrinox.exe", "runtime"})
        if (fs::exists(built / name))
            copy_tree(built / name, folder / name);
    // "runtime" can come from two places, the build's own folder above and the project root here,
    // and both go into the same target folder.
    for (const char* name : data_folders)
        if (fs::is_directory(root / name) && !is_empty_folder(root / name))
            copy_tree(root / name, folder / name);
    for (const char* name : data_files)
        if (fs::is_regular_file(root / name))
            copy_tree(root / name, folder / name);
    say("Das Programm liegt in " + folder.string());
}

// Returns the text without printing it. The switches named here have to match the words that
// parse_build_request compares literally.
std::string build_usage(const std::string& program)
{
    return "Usage:\n  " + program + " orvanis [extra args]\n  " + program + " remote_proxy [extra args]\n  " + program
        + " vdds [extra args]\n  " + program + " orvanis --no-prepare [extra args]\n"
        + "--no-prepare: Frontend/Static/Templates/Git-Version/Checksum vor dem Build nicht neu erzeugen.\n"
        + "--prepare-vdds: Build-Vorbereitung auch vor dem VDDS-Build ausführen.\n"
        + "Weitere Wörter gehen an die Konfiguration durch CMake, etwa -DTAVRINOX_COMPANY_NAME=...";
}

} // namespace tavrinox::build
