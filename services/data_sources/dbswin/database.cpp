#include "services/data_sources/dbswin/database.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "platform/errors.h"
#include "platform/os/environment.h"
#include "platform/os/file.h"
#include "platform/os/files.h"
#include "platform/text/code_pages.h"
#include "platform/text/numbers.h"
#include "platform/text/strings.h"
#include "services/data_sources/source/settings.h"

namespace tavrinox::dbswin {

namespace fs = std::filesystem;

namespace {

// Sections by their exact name; keys in lower case.
using IniFile = std::map<std::string, std::map<std::string, std::string>>;

IniFile parse_ini(const std::string& content, const std::string& path)
{
    IniFile sections;
    std::map<std::string, std::string>* section = nullptr;
    int line_number = 0;
    for (const std::string& raw_line : text::split(content, "\n")) {
        ++line_number;
        const std::string line = text::trim(raw_line);
        if (line.empty() || line.starts_with(';') || line.starts_with('#'))
            continue;
        if (line.starts_with('[') && line.ends_with(']')) {
            section = &sections[line.substr(1, line.size() - 2)];
            continue;
        }
        const auto delimiter = line.find_first_of("=:");
        if (!section || delimiter == std::string::npos || delimiter == 0)
            throw RuntimeError(fmt::format("GDBS.INI ist fehlerhaft: {}, Zeile {}", path, line_number));
        (*section)[text::lower(text::trim(line.substr(0, delimiter)))] = text::trim(line.substr(delimiter + 1));
    }
    return sections;
}

std::optional<std::string> ini_value(const IniFile& ini, const std::string& section, const std::string& key)
{
    const auto found_section = ini.find(section);
    if (found_section == ini.end())
        return std::nullopt;
    const auto found = found_section->second.find(text::lower(key));
    if (found == found_section->second.end())
        return std::nullopt;
    return found->second;
}

// A path of the archive, written by Windows rules, in the form of this system.
std::string native_separators(std::string path)
{
    std::ranges::replace(path, os::is_windows ? '/' : '\\', os::is_windows ? '\\' : '/');
    return path;
}

os::Path folder_without_trailing_separator(const std::string& folder)
{
    os::Path path = os::path_from_utf8(native_separators(folder)).lexically_normal();
    if (!path.has_filename() && path.has_parent_path() && path != path.root_path())
        path = path.parent_path();
    return path;
}

std::string required_text(const Json& config, std::string_view key)
{
    const Json& value = setting(config, key);
    if (value.is_null())
        throw RuntimeError(fmt::format("Einstellung fehlt: {}", key));
    return text::to_text(value);
}

std::chrono::seconds copy_interval(const Json& config)
{
    constexpr std::int64_t fallback = 300;
    const Json& value = setting(config, "EMBEDDED_COPY_INTERVAL");
    std::optional<std::int64_t> seconds;
    if (value.is_null() || value == "")
        seconds = fallback;
    else if (value.is_number())
        seconds = text::try_integer(value);
    else if (value.is_string())
        seconds = text::parse_integer(text::trim(value.get<std::string>()));
    if (!seconds)
        throw ValueError("Ungültiges Kopie-Intervall: " + text::to_text(value));
    return std::chrono::seconds{*seconds == 0 ? fallback : *seconds};
}

// A file that exists but cannot be opened reads as empty, and then lacks its one required entry.
// A file that exists but cannot be read, for want of descriptors say, is reported with its cause: read as empty, it
// would be reported as lacking its entries.
std::string read_ini_text(const os::Path& file)
{
    try {
        return text::from_latin1(os::read_file(file));
    } catch (const RuntimeError& error) {
        throw RuntimeError(fmt::format("GDBS.INI konnte nicht gelesen werden: {}", error.what()));
    }
}

// Where Firebird is part of the system, its library knows its own folder.
const sql::firebird::Client* system_library(std::string_view file_name)
{
    try {
        return &sql::firebird::load_client(os::Path(file_name));
    } catch (const RuntimeError&) {
        return nullptr;
    }
}

sql::firebird::Login login_for(const Json& config, std::string database)
{
    return {.database = std::move(database),
            .user = required_text(config, "UID"),
            .password = required_text(config, "PWD")};
}

} // namespace

GdbsIni read_gdbs_ini(const std::string& dbsdata_path)
{
    const os::Path ini_file = os::join_ignoring_case(os::path_from_utf8(native_separators(dbsdata_path)), {"GDBS.INI"});
    if (!os::path_exists(ini_file))
        throw NotFoundError("GDBS.INI nicht gefunden: " + os::utf8_of(ini_file));
    const IniFile ini = parse_ini(read_ini_text(ini_file), os::utf8_of(ini_file));

    const std::string database = ini_value(ini, "Default", "Database").value_or("");
    if (database.empty())
        throw RuntimeError("Eintrag [Default] Database fehlt in GDBS.INI");

    const os::Path root = folder_without_trailing_separator(dbsdata_path).parent_path();
    const os::Path folder =
        os::absolute_path(root / os::path_from_utf8(native_separators(database))).lexically_normal();
    const std::string praxis = ini_value(ini, "Praxis", "PraxisName1").value_or("PraxisName1");
    const std::string server_folder =
        ini_value(ini, praxis, "DatabaseServerRelated").value_or(ini_value(ini, praxis, "Database").value_or(database));

    return {.ini_path = os::utf8_of(ini_file),
            .praxis_section = praxis,
            .server = ini_value(ini, praxis, "Server").value_or("localhost"),
            .embedded_db_file = (folder / database_file_name).string(),
            .server_db_path = text::trim_end(text::replace_all(server_folder, "\\", "/"), "/\\") + "/"
                + std::string{database_file_name}};
}

std::string find_duerr_database(const std::string& dbsdata_path)
{
    std::string database = read_gdbs_ini(dbsdata_path).embedded_db_file;
    if (!os::is_file(database))
        throw NotFoundError("Datenbank nicht gefunden: " + database);
    return database;
}

std::string get_pr1_path(std::string_view db_file)
{
    for (int level = 0; level < 2; ++level) {
        const auto separator = db_file.find_last_of("/\\");
        db_file = separator == std::string_view::npos ? std::string_view{} : db_file.substr(0, separator);
    }
    return std::string{db_file};
}

const sql::firebird::Client& load_firebird_runtime(std::string_view mode, const std::string& app_root)
{
    const bool embedded = mode == "embedded";
    const os::Path base = app_root.empty() ? fs::current_path() : os::path_from_utf8(app_root);
    const os::Path folder = base / "runtime" / (embedded ? "firebird_embedded" : "firebird_client");
    const std::string_view file_name =
        os::is_windows ? (embedded ? "fbembed.dll" : "fbclient.dll") : "libfbclient.so.2";
    const os::Path library = folder / file_name;

    if (!os::is_file(library)) {
        // Where Firebird is part of the system, its library knows its own folder.
        if (const sql::firebird::Client* system_client = os::is_windows ? nullptr : system_library(file_name))
            return *system_client;
        throw NotFoundError("Firebird Client Library nicht gefunden: " + os::utf8_of(library));
    }

    static std::mutex mutex;
    static std::set<os::Path> prepared_folders;
    {
        const std::lock_guard lock{mutex};
        os::set_environment("FIREBIRD", os::utf8_of(folder));
        if (prepared_folders.insert(folder).second) {
            const std::string separator = os::is_windows ? ";" : ":";
            os::set_environment("PATH", os::utf8_of(folder) + separator + os::get_environment("PATH").value_or(""));
        }
    }
    return sql::firebird::load_client(library);
}

DbswinConnection::DbswinConnection(sql::firebird::Connection connection, CopyLease copy)
    : copy_(std::move(copy))
    , connection_(std::move(connection))
{
}

std::vector<sql::Row> DbswinConnection::query(const sql::Statement& statement) const
{
    return connection_.query(statement);
}

OpenedDatabase init_dbswin_from_config(const Json& config, const std::shared_ptr<EmbeddedDbCopyManager>& reusable)
{
    const Json& mode_setting = setting(config, "MODE");
    const std::string mode = text::lower(mode_setting.is_null() ? "embedded" : text::to_text(mode_setting));
    const std::string dbsdata_path = required_text(config, "DBSDATA_PATH");
    const std::string app_root = setting_text(config, "APP_ROOT");

    const GdbsIni ini = read_gdbs_ini(dbsdata_path);
    OpenedDatabase opened;
    opened.ini_info = Json{{"ini_path", ini.ini_path},
                           {"praxis_section", ini.praxis_section},
                           {"server", ini.server},
                           {"embedded_db_file", ini.embedded_db_file},
                           {"server_db_path", ini.server_db_path}};
    std::string dsn;

    if (mode == "embedded") {
        const sql::firebird::Client& client = load_firebird_runtime("embedded", app_root);
        const std::string copy_dir = setting_text(config, "EMBEDDED_COPY_DIR");
        opened.pr1_path = get_pr1_path(ini.embedded_db_file);
        if (!copy_dir.empty()) {
            const auto interval = copy_interval(config);
            const os::Path source = os::path_from_utf8(ini.embedded_db_file);
            const os::Path folder = os::absolute_path(os::path_from_utf8(native_separators(copy_dir)));
            const bool same_copy = reusable && reusable->source_db_file() == source && reusable->copy_dir() == folder;
            std::shared_ptr<EmbeddedDbCopyManager> manager = reusable;
            if (!same_copy || manager->interval() != std::max(interval, std::chrono::seconds{1})) {
                manager = std::make_shared<EmbeddedDbCopyManager>(source, folder, interval);
                if (same_copy)
                    manager->take_over(*reusable);
            }
            manager->start();
            const CopyLease current = manager->current_db_file();
            opened.db_file = current ? current->string() : std::string{};
            opened.ini_info["source_db_file"] = ini.embedded_db_file;
            opened.ini_info["copy_db_file"] = opened.db_file;
            opened.copy_manager = manager;
            const std::weak_ptr<EmbeddedDbCopyManager> weak_manager = manager;
            opened.connection_factory = [&client, config, weak_manager] {
                const auto owner = weak_manager.lock();
                CopyLease copy = owner ? owner->current_db_file() : nullptr;
                if (!copy)
                    throw RuntimeError("DBSWIN ist nicht initialisiert");
                sql::firebird::Connection connection(client, login_for(config, copy->string()));
                return DbswinConnection(std::move(connection), std::move(copy));
            };
        } else {
            opened.db_file = ini.embedded_db_file;
            opened.connection_factory = [&client, config, database = opened.db_file] {
                return DbswinConnection(sql::firebird::Connection(client, login_for(config, database)), nullptr);
            };
        }
        dsn = opened.db_file;
    } else if (mode == "server") {
        const sql::firebird::Client& client = load_firebird_runtime("client", app_root);
        const std::string host = ini.server.empty() ? "localhost" : ini.server;
        opened.db_file = ini.server_db_path;
        opened.pr1_path = get_pr1_path(opened.db_file);
        dsn = host + ":" + opened.db_file;
        opened.connection_factory = [&client, config, dsn] {
            return DbswinConnection(sql::firebird::Connection(client, login_for(config, dsn)), nullptr);
        };
    } else {
        throw ValueError("Ungültiger DBSWIN MODE: " + mode);
    }

    opened.ini_info["db_file"] = opened.db_file;
    opened.ini_info["pr1_path"] = opened.pr1_path;
    opened.ini_info["dsn"] = dsn;
    return opened;
}

} // namespace tavrinox::dbswin
