// The archive's database, reached over ODBC and only ever read. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "platform/sql/odbc/pool.h"
#include "platform/sql/select.h"

namespace tavrinox::orvanis {

class ArchiveDatabase {
public:
    // Opens no connection yet. Kept connections are tested before each use and replaced after 280 s.
    explicit ArchiveDatabase(std::string connection_string);

    const std::string& connection_string() const { return pool_.connection_string(); }

    std::vector<sql::Row> query(const sql::Select& select);

    // Only a single SELECT passes. Anything else throws RuntimeErrorReadOnly, naming the table that it
    // would change, before it reaches the database.
    std::vector<sql::Row> query(const sql::Statement& statement);

    // Throws unless the database answers "SELECT 1".
    void ping();

private:
    sql::OdbcPool pool_;
};

// The error for a statement that would change the archive; nothing for a query.
void refuse_writes(const sql::Statement& statement);

} // namespace tavrinox::orvanis
