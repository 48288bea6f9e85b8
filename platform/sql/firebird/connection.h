// Reads Firebird databases, embedded or through a server. The connection's character set is WIN1252; texts are UTF-8
// on this side. Whatever Firebird refuses is thrown as RuntimeError with Firebird's own message.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/os/file.h"
#include "platform/sql/value.h"

namespace tavrinox::sql::firebird {

// The functions of one client library.
struct Client;

// Loads each library file once and keeps it for the life of the process. Thread-safe.
const Client& load_client(const os::Path& library);

struct Login {
    // A file, or "host:file", or "host/port:file".
    std::string database;
    std::string user;
    std::string password;
};

// An attachment with one read-only transaction. Used by one thread at a time.
class Connection {
public:
    Connection(const Client& client, const Login& login);
    Connection(Connection&&) noexcept;
    ~Connection();

    // All rows; a blob is read in full and comes as the bytes that are stored. Parameters are sent in their text
    // form, for Firebird to convert. Throws ValueError for one that WIN1252 cannot express.
    std::vector<Row> query(const Statement& statement) const;

private:
    struct Session;
    std::unique_ptr<Session> session_;
};

} // namespace tavrinox::sql::firebird
