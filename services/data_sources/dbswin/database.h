// Finds a DBSWIN archive's Firebird database through the archive's GDBS.INI and opens connections to it, embedded
// or through the archive's Firebird server. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/file.h"
#include "platform/sql/firebird/connection.h"
#include "platform/text/json.h"
#include "services/data_sources/dbswin/copy_manager.h"

namespace tavrinox::dbswin {

// The database file's name; GDBS.INI names only its folder.
inline constexpr std::string_view database_file_name = "DUERRDBSWIN.FDB";

// What GDBS.INI says about the database.
struct GdbsIni {
    std::string ini_path;
    std::string praxis_section;
    // As written; may be empty.
    std::string server;
    // The file on this machine.
    std::string embedded_db_file;
    // The file as the server sees it, with forward slashes.
    std::string server_db_path;
};

// Throws NotFoundError "GDBS.INI nicht gefunden: <path>", or RuntimeError when [Default] Database is missing.
GdbsIni read_gdbs_ini(const std::string& dbsdata_path);

// The archive's database file, which must exist. Throws what read_gdbs_ini() throws, and NotFoundError
// "Datenbank nicht gefunden: <path>".
std::string find_duerr_database(const std::string& dbsdata_path);

// The folder two levels above the database file, which holds the image folders. Both slashes separate.
std::string get_pr1_path(std::string_view db_file);

// The Firebird library for "embedded" or for any other mode, from "runtime/firebird_embedded" or
// "runtime/firebird_client" below `app_root` (the working directory when empty). Where the folder holds no
// library, a system that has one of its own takes that. The first use of a folder's library sets FIREBIRD to it
// and puts it in front of PATH. Throws NotFoundError "Firebird Client Library nicht gefunden: <path>".
const sql::firebird::Client& load_firebird_runtime(std::string_view mode, const std::string& app_root);

// An open connection with one read-only transaction. Used by one thread at a time.
class DbswinConnection {
public:
    DbswinConnection(sql::firebird::Connection connection, CopyLease copy);

    std::vector<sql::Row> query(const sql::Statement& statement) const;

private:
    // Keeps the private copy that the connection reads from on the disk; declared first, so that it outlives the
    // connection.
    CopyLease copy_;
    sql::firebird::Connection connection_;
};

// Opens a new connection at every call; UID and PWD are read at each call (missing: RuntimeError naming them).
using ConnectionFactory = std::function<DbswinConnection()>;

struct OpenedDatabase {
    ConnectionFactory connection_factory;
    // ini_path, praxis_section, server, embedded_db_file, server_db_path, [source_db_file, copy_db_file,]
    // db_file, pr1_path, dsn.
    Json ini_info;
    // Set in embedded mode with EMBEDDED_COPY_DIR; started.
    std::shared_ptr<EmbeddedDbCopyManager> copy_manager;
    std::string pr1_path;
    std::string db_file;
};

// Reads GDBS.INI, loads the library of the mode and, in embedded mode with a copy folder, makes the first copy.
// A manager in `reusable` that copies the same file into the same folder at the same interval is refreshed and
// kept instead of a new one. Errors pass unchanged.
OpenedDatabase init_dbswin_from_config(const Json& config,
                                       const std::shared_ptr<EmbeddedDbCopyManager>& reusable = nullptr);

} // namespace tavrinox::dbswin
