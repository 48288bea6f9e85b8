// Databases behind the machine's ODBC driver manager. Failures throw RuntimeError: what failed in German, then the
// driver's messages in brackets.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/value.h"

namespace tavrinox::sql {

// In the driver manager's order. Empty when it cannot tell.
std::vector<std::string> installed_odbc_drivers();

// `value` in braces, as one value of a connection string. A value that is well-formed in braces already stays.
std::string brace_odbc_value(std::string_view value);

// The same, but only for a value that needs it: one with a semicolon, a brace or a blank at either end.
std::string quote_odbc_value(std::string_view value);

// One open connection, in auto-commit mode. For one thread at a time.
class OdbcConnection {
public:
    // With a `time_limit`, neither the login nor a statement waits longer for the database, also not for a lock that
    // another program holds: the drivers are told so in their own ways.
    explicit OdbcConnection(const std::string& connection_string,
                            std::optional<std::chrono::seconds> time_limit = std::nullopt);
    ~OdbcConnection();

    // All rows of the result; none for a statement that has no result.
    std::vector<Row> query(const Statement& statement);

    // Throws unless the database answers a trivial query.
    void ping();

private:
    struct Handles;
    std::unique_ptr<Handles> handles_;
};

} // namespace tavrinox::sql
