// The archive's database, reached over ODBC and only ever read. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/odbc/pool.h"
#include "platform/sql/select.h"

namespace tavrinox::orvanis {

class ArchiveDatabase {
public:
    // Opens no connection yet. Kept connections are tested before each use and replaced after 280 s. With a
    // `time_limit`, no login or statement waits longer for the database, as sql::OdbcConnection says.
    explicit ArchiveDatabase(std::string connection_string,
                             std::optional<std::chrono::seconds> time_limit = std::nullopt);

    const std::string& connection_string() const { return pool_.connection_string(); }
    std::optional<std::chrono::seconds> time_limit() const { return pool_.time_limit(); }

    std::vector<sql::Row> query(const sql::Select& select);

    // Only a single SELECT passes. Anything else throws RuntimeErrorReadOnly, naming the table that it
    // would change, before it reaches the database.
    std::vector<sql::Row> query(const sql::Statement& statement);

    // Throws unless the database answers "SELECT 1".
    void ping();

    // A connection of its own, outside the pool, that sees what a search after a restart would see: a kept one may
    // still read a database file that has since been removed.
    std::unique_ptr<sql::OdbcConnection> connect() const;
    // As query(), on such a connection.
    static std::vector<sql::Row> query(sql::OdbcConnection& connection, const sql::Select& select);

private:
    sql::OdbcPool pool_;
};

// The error for a statement that would change the archive; nothing for a query.
void refuse_writes(const sql::Statement& statement);

} // namespace tavrinox::orvanis
