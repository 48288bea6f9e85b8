#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tavrinox::sql {

// One connection to an SQLite file. Not thread-safe. Failures throw RuntimeError.
class SqliteDatabase {
public:
    // Values travel as text, which the columns' affinity converts; nothing stands for NULL.
    using Cell = std::optional<std::string>;
    using Record = std::vector<Cell>;

    explicit SqliteDatabase(const std::filesystem::path& path);

    // Runs one statement with a value for each "?" and returns its rows. The statement is prepared only once.
    std::vector<Record> execute(const std::string& statement, std::initializer_list<Cell> parameters = {});

    // Commits when `body` returns and rolls back when it throws.
    void transaction(const std::function<void()>& body);

private:
    struct Close {
        void operator()(sqlite3* connection) const;
        void operator()(sqlite3_stmt* statement) const;
    };

    sqlite3_stmt* prepared(const std::string& statement);
    void check(int result) const;

    std::string path_;
    std::unique_ptr<sqlite3, Close> connection_;
    std::map<std::string, std::unique_ptr<sqlite3_stmt, Close>> statements_;
};

} // namespace tavrinox::sql
