#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/odbc/connection.h"

namespace tavrinox::sql {

// Runs statements on connections that it opens as needed and keeps for reuse. A kept connection is
// replaced when it no longer answers or has reached its age, so a restarted server goes unnoticed.
// Thread-safe; no call waits for another.
class OdbcPool {
public:
    // Opens no connection yet. Its connections keep to `time_limit`, as OdbcConnection says.
    OdbcPool(std::string connection_string, std::chrono::milliseconds recycle_after,
             std::optional<std::chrono::seconds> time_limit = std::nullopt);

    const std::string& connection_string() const { return connection_string_; }
    std::optional<std::chrono::seconds> time_limit() const { return time_limit_; }

    std::vector<Row> query(const Statement& statement);

private:
    struct Entry {
        std::unique_ptr<OdbcConnection> connection;
        std::chrono::steady_clock::time_point opened;
    };

    Entry acquire();
    std::optional<Entry> take_idle();
    void release(Entry entry);

    const std::string connection_string_;
    const std::chrono::milliseconds recycle_after_;
    const std::optional<std::chrono::seconds> time_limit_;
    std::mutex mutex_;
    std::vector<Entry> idle_;
};

} // namespace tavrinox::sql
