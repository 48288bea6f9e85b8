/*
 * Runs SQL over one SQLite connection and returns all cells as text. execute() takes a prepared
 * statement from the cache, binds, steps through all rows and resets it; transaction() puts a body
 * of such calls between BEGIN and COMMIT. check() reads the connection's latest error message, so
 * it has to follow the failed call directly. The cached statements are declared after the
 * connection and thus finalized before it closes, as sqlite3_close() requires.
 */
#include "platform/sql/sqlite/database.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "platform/errors.h"
#include "platform/os/file.h"

namespace tavrinox::sql {
namespace {

constexpr int busy_timeout_ms = 5000;

SqliteDatabase::Record current_record(sqlite3_stmt* statement)
{
    SqliteDatabase::Record record(static_cast<std::size_t>(sqlite3_column_count(statement)));
    for (int column = 0; auto& cell : record) {
        // A null pointer stands for NULL and leaves the cell empty. The length is asked for after
        // the text, because the conversion to text can change it.
        if (const auto* text = sqlite3_column_text(statement, column))
            cell.emplace(reinterpret_cast<const char*>(text), sqlite3_column_bytes(statement, column));
        ++column;
    }
    return record;
}

} // namespace

void SqliteDatabase::Close::operator()(sqlite3* connection) const
{
    sqlite3_close(connection);
}

void SqliteDatabase::Close::operator()(sqlite3_stmt* statement) const
{
    sqlite3_finalize(statement);
}

SqliteDatabase::SqliteDatabase(const std::filesystem::path& path)
    : path_(os::utf8_of(path))
{
    sqlite3* connection = nullptr;
    const int result = sqlite3_open_v2(path_.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // SQLite usually hands out a connection even when opening fails. Taking ownership before the
    // check lets check() read its message and still closes it when the constructor throws.
    connection_.reset(connection);
    check(result);
    sqlite3_busy_timeout(connection, busy_timeout_ms);
}

std::vector<SqliteDatabase::Record> SqliteDatabase::execute(const std::string& statement,
                                                            std::initializer_list<Cell> parameters)
{
    // A statement holds its lock on the file until it is reset.
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_reset)> running(prepared(statement), sqlite3_reset);
    for (int index = 1; const Cell& value : parameters) {
        // SQLITE_STATIC makes no copy, so the cells must outlive the stepping; the caller's list
        // does. Indexes start at 1. A reset keeps old bindings, so each call has to supply a value
        // for every placeholder.
        check(value
                  ? sqlite3_bind_text64(running.get(), index, value->data(), value->size(), SQLITE_STATIC, SQLITE_UTF8)
                  : sqlite3_bind_null(running.get(), index));
        ++index;
    }

    std::vector<Record> records;
    int result = SQLITE_OK;
    while ((result = sqlite3_step(running.get())) == SQLITE_ROW)
        records.push_back(current_record(running.get()));
    check(result);
    return records;
}

void SqliteDatabase::transaction(const std::function<void()>& body)
{
    // Takes the write lock at once, so waiting for another writer happens here and not halfway
    // through the body. It stands outside the try because a BEGIN that fails, as it does inside an
    // open transaction, has started nothing to roll back.
    execute("BEGIN IMMEDIATE");
    try {
        body();
        execute("COMMIT");
    } catch (...) {
        // Fails, harmlessly, when the error has rolled the transaction back already.
        sqlite3_exec(connection_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

sqlite3_stmt* SqliteDatabase::prepared(const std::string& statement)
{
    // The key is the complete SQL text, so values belong in parameters, or the cache grows with
    // each new value. If preparing fails, the entry stays empty and the next call tries again.
    auto& handle = statements_[statement];
    if (!handle) {
        sqlite3_stmt* fresh = nullptr;
        check(sqlite3_prepare_v2(connection_.get(), statement.c_str(), -1, &fresh, nullptr));
        handle.reset(fresh);
    }
    return handle.get();
}

void SqliteDatabase::check(int result) const
{
    if (result != SQLITE_OK && result != SQLITE_DONE)
        throw RuntimeError(fmt::format("{}: {}", path_, sqlite3_errmsg(connection_.get())));
}

} // namespace tavrinox::sql
