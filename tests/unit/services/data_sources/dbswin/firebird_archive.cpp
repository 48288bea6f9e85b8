/*
 * Builds a practice's data folder with a real Firebird database by running isql scripts, and
 * starts a Firebird server of its own on a loopback port. The archive's constructor makes the
 * folders first, then the INI file, then the database with its schema; later statements reach the
 * same file through a new isql process. The server gets a private root folder whose configuration,
 * lock folder and security database are complete before the process starts. Two threads then read
 * its output while the constructor polls the port, and stop() ends the process before it joins
 * them.
 */
#include "tests/unit/services/data_sources/dbswin/firebird_archive.h"

#include <fstream>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/os/environment.h"
#include "platform/os/files.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"
#include "services/data_sources/dbswin/models.h"
#include "tests/unit/support/scripted_archives.h"

namespace tavrinox::dbswin {

namespace {

std::string_view firebird_type(sql::ColumnType type)
{
    switch (type) {
    case sql::ColumnType::small_integer:
        return "SMALLINT";
    case sql::ColumnType::integer:
        return "INTEGER";
    case sql::ColumnType::big_integer:
        return "BIGINT";
    case sql::ColumnType::boolean:
        return "BOOLEAN";
    case sql::ColumnType::floating_point:
        return "DOUBLE PRECISION";
    case sql::ColumnType::text:
        return "VARCHAR";
    case sql::ColumnType::long_text:
        return "BLOB SUB_TYPE TEXT";
    case sql::ColumnType::date:
        return "DATE";
    case sql::ColumnType::time:
        return "TIME";
    case sql::ColumnType::date_time:
        return "TIMESTAMP";
    case sql::ColumnType::blob:
        return "BLOB SUB_TYPE 0";
    }
    // A type outside the listed cases leaves the column definition without a type name.
    return {};
}

// The tables that the source reads, made from the catalogue, so that its statements prove the catalogue whole.
std::string schema()
{
    std::string statements;
    for (const std::string_view name : {"patient", "xrayvideo"}) {
        const sql::Table& table = dbswin_schema().table(name);
        std::vector<std::string> columns;
        std::vector<std::string> key;
        for (const sql::Column& column : table.columns) {
            std::string definition = fmt::format("{} {}", column.name, firebird_type(column.type));
            // Length 0 means a type without a length; a text column of length 20 becomes
            // VARCHAR(20).
            if (column.length != 0)
                definition += fmt::format("({})", column.length);
            // Primary key columns differ from nullable too, so they also become NOT NULL.
            if (column.constraint != sql::Constraint::nullable)
                definition += " NOT NULL";
            if (column.constraint == sql::Constraint::primary_key)
                key.emplace_back(column.name);
            columns.push_back(std::move(definition));
        }
        columns.push_back(fmt::format("PRIMARY KEY ({})", text::join(key, ", ")));
        statements += fmt::format("CREATE TABLE {} ({});\n", name, text::join(columns, ", "));
        // Through a server, DDADMIN may only read: every statement of the source has to be a query.
        statements += fmt::format("GRANT SELECT ON {} TO DDADMIN;\n", name);
    }
    // The foreign key comes last because both tables must exist by then. From here on a recording
    // can only be inserted after its patient.
    return statements + "ALTER TABLE xrayvideo ADD FOREIGN KEY (pnr) REFERENCES patient (pnr);\n";
}

// Makes missing parent folders and replaces an existing file. Binary mode keeps line ends and zero
// bytes as given.
void write_bytes(const os::Path& path, const std::string& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// isql in embedded mode. Whatever FIREBIRD names is a server's folder, which embedded use must not take.
void run_isql(const std::string& script, const std::string& firebird_root = {})
{
    // Holds the script until isql has finished, so it has to outlive run_process.
    const TemporaryFolder folder;
    write_bytes(folder / "script.sql", script + "\nCOMMIT;\n");
    // env applies its -u options before the assignments, so a firebird_root added below still
    // takes effect.
    os::Command command{"env", "-u", "FIREBIRD", "-u", "FIREBIRD_LOCK"};
    if (!firebird_root.empty())
        command.insert(command.end(), {"FIREBIRD=" + firebird_root, "FIREBIRD_LOCK=" + firebird_root + "/lock"});
    // With -b a failing statement ends isql with a non-zero exit code, which the check below turns
    // into an exception. The script is read as UTF-8, whatever character set the database stores.
    command.insert(command.end(),
                   {"isql-fb", "-q", "-b", "-ch", "UTF8", "-user", "SYSDBA", "-i", (folder / "script.sql").string()});
    const auto result = os::run_process(command);
    if (result.exit_code != 0)
        throw RuntimeError("isql: " + result.output + result.errors);
}

int free_loopback_port()
{
    // A port from the upper range that nothing listens on; the server refuses to start on a taken one.
    const auto result = os::run_process({"/usr/bin/python3", "-c",
                                         "import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); "
                                         "print(s.getsockname()[1])"});
    // stoi stops at the newline that print adds, and throws if no number was printed.
    return std::stoi(result.output);
}

std::string system_firebird_root()
{
    const auto result = os::run_process({"fb_config", "--udfdir"});
    return os::Path(text::trim(result.output)).parent_path().string();
}

} // namespace

std::string binary_literal(const std::string& bytes)
{
    return "x'" + text::to_hex(bytes) + "'";
}

FirebirdArchive::FirebirdArchive()
{
    // CREATE DATABASE makes the file but not its folder, so Database has to exist before run_isql.
    for (const char* name : {"Database", "XrayImg", "VidImg"})
        std::filesystem::create_directories(practice_folder() / name);
    write_ini();
    run_isql(
        fmt::format("CREATE DATABASE '{}' DEFAULT CHARACTER SET WIN1252;\n{}", database_file().string(), schema()));
}

void FirebirdArchive::sql(const std::string& statements) const
{
    run_isql(fmt::format("CONNECT '{}';\n{}", database_file().string(), statements));
}

// Replaces the whole file at each call, so a test can later name another server, such as
// FirebirdServer::address().
void FirebirdArchive::write_ini(const std::string& server) const
{
    write_bytes(
        data_folder() / "GDBS.INI",
        fmt::format("[Default]\r\nDatabase=DBSData\\Pr1\\Database\r\n\r\n[Praxis]\r\nPraxisName1=Praxis1\r\n\r\n"
                    "[Praxis1]\r\nServer={}\r\nDatabaseServerRelated={}\\\r\n",
                    server, (practice_folder() / "Database").string()));
}

void FirebirdArchive::write_file(const std::string& relative_path, const std::string& bytes) const
{
    write_bytes(practice_folder() / text::replace_all(relative_path, "\\", "/"), bytes);
}

Json FirebirdArchive::settings(const Json& overrides) const
{
    Json settings = {{"TYPE", "dbswin"},
                     {"ENABLED", true},
                     {"DBSDATA_PATH", data_folder().string()},
                     {"UID", "SYSDBA"},
                     {"PWD", ""}};
    // An override replaces the default of the same key. MODE has no default here.
    settings.update(overrides);
    return settings;
}

FirebirdServer::FirebirdServer()
    : port_(free_loopback_port())
{
    // isql and the server both receive this folder as FIREBIRD, so both work with the
    // firebird.conf written below.
    const std::string root = root_.path().string();
    const std::string system_root = system_firebird_root();
    for (const char* name : {"plugins", "firebird.msg"})
        std::filesystem::create_symlink(os::Path(system_root) / name, root_ / name);
    // The server does not find its character sets through a link.
    std::filesystem::copy(os::Path(system_root) / "intl", root_ / "intl", std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(root_ / "lock");
    write_bytes(
        root_ / "firebird.conf",
        fmt::format("RemoteServicePort = {}\nRemoteBindAddress = 127.0.0.1\nSecurityDatabase = {}/security3.fdb\n"
                    "AuthServer = Srp\nUserManager = Srp\n",
                    port_, root));
    run_isql(fmt::format("CREATE DATABASE '{0}/security3.fdb';\n"
                         "CREATE USER SYSDBA PASSWORD 'geheim' USING PLUGIN Srp;\n"
                         "CREATE USER DDADMIN PASSWORD 'geheim' USING PLUGIN Srp;",
                         root),
             root);
    // The shell's exec puts the server in its own place, with $0 as the path passed after the
    // script, so the process that stop() terminates is the server itself.
    const auto server = os::run_process({"fb_config", "--sbindir"});
    // A server whose standard input is a socket takes itself for a child of inetd, so it gets none.
    process_ = std::make_unique<os::ChildProcess>(
        os::Command{"env", "FIREBIRD=" + root, "FIREBIRD_LOCK=" + root + "/lock", "sh", "-c", "exec \"$0\" </dev/null",
                    text::trim(server.output) + "/firebird"});
    // Discards the output, but has to read it: a full pipe would block the server.
    output_reader_ = std::thread([process = process_.get()] {
        while (process->read_output_line()) { }
    });
    error_reader_ = std::thread([this] {
        while (const auto line = process_->read_error_line()) {
            const std::lock_guard lock{mutex_};
            errors_ += *line + "\n";
        }
    });
    // A server that has died also ends the wait, so a true result does not yet mean that the port
    // answers.
    const bool listening = eventually([&] {
        return !process_->is_running()
            || os::run_process({"/usr/bin/python3", "-c",
                                fmt::format("import socket; socket.create_connection(('127.0.0.1', {}), 1)", port_)})
                   .exit_code
            == 0;
    });
    if (!listening || !process_->is_running()) {
        // A constructor that throws does not run the destructor, and destroying a joinable thread
        // would end the program. Joining the readers here also means errors_ is complete and can
        // be read without the lock.
        stop();
        const os::Path log = root_ / "firebird.log";
        throw RuntimeError("Der Firebird-Server des Tests lauscht nicht: " + errors_
                           + (os::is_file(log) ? os::read_file(log) : std::string{}));
    }
}

// The process has to be gone before the joins, as the readers run until its pipes close. It gets
// ten seconds to end by itself before it is killed.
void FirebirdServer::stop()
{
    process_->terminate();
    process_->wait(std::chrono::seconds{10});
    process_->kill();
    output_reader_.join();
    error_reader_.join();
}

FirebirdServer::~FirebirdServer()
{
    stop();
}

std::string FirebirdServer::address() const
{
    return fmt::format("127.0.0.1/{}", port_);
}

} // namespace tavrinox::dbswin
