// DBSWIN archives on disk with real Firebird databases, made with Firebird's own isql, and a Firebird server of
// the test's own on loopback.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/os/file.h"
#include "platform/os/process.h"
#include "platform/text/json.h"
#include "tests/unit/support/temporary_folder.h"

namespace tavrinox::dbswin {

class FirebirdArchive {
public:
    // The data folder DBSData with GDBS.INI, the practice folder Pr1 with its image folders, and the database.
    FirebirdArchive();

    os::Path folder() const { return folder_.path(); }
    os::Path data_folder() const { return folder_ / "DBSData"; }
    os::Path practice_folder() const { return data_folder() / "Pr1"; }
    os::Path database_file() const { return practice_folder() / "Database" / "DUERRDBSWIN.FDB"; }

    // Runs statements on the database, embedded; each call commits.
    void sql(const std::string& statements) const;
    void write_ini(const std::string& server = "localhost") const;
    // Writes a file below the practice folder, named with backslashes.
    void write_file(const std::string& relative_path, const std::string& bytes) const;
    // An entry for DATA_SOURCES in embedded mode, with `overrides` merged in.
    Json settings(const Json& overrides = Json::object()) const;

private:
    TemporaryFolder folder_;
};

// Serves every database file of the machine to the users SYSDBA and DDADMIN (password "geheim").
class FirebirdServer {
public:
    FirebirdServer();
    ~FirebirdServer();

    // "127.0.0.1/<port>", as GDBS.INI names a server.
    std::string address() const;

private:
    void stop();

    TemporaryFolder root_;
    int port_ = 0;
    std::unique_ptr<os::ChildProcess> process_;
    std::thread output_reader_;
    std::thread error_reader_;
    std::mutex mutex_;
    std::string errors_;
};

// An SQL literal of bytes.
std::string binary_literal(const std::string& bytes);

} // namespace tavrinox::dbswin
