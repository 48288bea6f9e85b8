/*
 * Each query has a connection to itself: an idle one that passes the checks, else a new one. Only
 * a query that succeeds puts it back. The mutex guards just the idle list and is not held during
 * database calls.
 */
#include "platform/sql/odbc/pool.h"

#include "platform/errors.h"

namespace tavrinox::sql {

namespace {

// Caps kept connections, not open ones: of ten in use at once, two close on release.
constexpr std::size_t max_idle_connections = 8;

bool answers(OdbcConnection& connection)
{
    try {
        connection.ping();
        return true;
    } catch (const RuntimeError&) {
        return false;
    }
}

} // namespace

OdbcPool::OdbcPool(std::string connection_string, std::chrono::milliseconds recycle_after,
                   std::optional<std::chrono::seconds> time_limit)
    : connection_string_(std::move(connection_string))
    , recycle_after_(recycle_after)
    , time_limit_(time_limit)
{
}

std::vector<Row> OdbcPool::query(const Statement& statement)
{
    // After an error the state of a connection is unknown, so it is closed instead of released.
    Entry entry = acquire();
    std::vector<Row> rows = entry.connection->query(statement);
    release(std::move(entry));
    return rows;
}

OdbcPool::Entry OdbcPool::acquire()
{
    // An entry that is too old, counted from its opening, or does not answer is closed as its pass
    // ends.
    while (auto entry = take_idle()) {
        if (std::chrono::steady_clock::now() - entry->opened < recycle_after_ && answers(*entry->connection))
            return std::move(*entry);
    }
    return {std::make_unique<OdbcConnection>(connection_string_, time_limit_), std::chrono::steady_clock::now()};
}

std::optional<OdbcPool::Entry> OdbcPool::take_idle()
{
    const std::lock_guard lock(mutex_);
    if (idle_.empty())
        return std::nullopt;
    Entry entry = std::move(idle_.back());
    idle_.pop_back();
    return entry;
}

void OdbcPool::release(Entry entry)
{
    const std::lock_guard lock(mutex_);
    // When the list is full, the entry closes after the lock is gone, since parameters outlive
    // locals.
    if (idle_.size() < max_idle_connections)
        idle_.push_back(std::move(entry));
}

} // namespace tavrinox::sql
