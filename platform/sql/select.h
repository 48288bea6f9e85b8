#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/schema.h"
#include "platform/sql/value.h"

namespace tavrinox::sql {

// Writes a query over the tables of a schema, in SQL that SQL Server, PostgreSQL and SQLite all take.
// Names come only from the schema, and values only ever become parameters.
//
// A name such as "CreationDate" belongs to the first table, "descriptor.LogicalName" to the table that
// was joined by the navigation "descriptor". A name that the schema lacks throws ValueError.
class Select {
public:
    enum class Match { equal, like };

    Select(const Schema& schema, std::string_view table);

    // Keeps the rows that have a related row, once for each.
    Select& join(std::string_view navigation);

    // Adds the column `label`: the greatest `column` among the rows to which a "many" navigation leads,
    // or null where there is none.
    Select& join_maximum(std::string_view navigation, std::string_view column, std::string_view label);

    // The same column, asked row by row: quicker when a condition keeps few rows.
    Select& column_maximum(std::string_view navigation, std::string_view column, std::string_view label);

    Select& columns(std::initializer_list<std::string_view> names);

    // All conditions have to hold; within where_any(), one of the columns has to match.
    Select& where(std::string_view column, const Value& value);
    Select& where_any(std::initializer_list<std::string_view> names, Match match, const Value& value);
    // The column is LIKE one of the patterns; no patterns match nothing.
    Select& where_like_any(std::string_view column, const std::vector<std::string>& patterns);

    // Null sorts last. Rows that are equal follow the first table's key.
    Select& order_by_descending(std::string_view column);

    Select& page(std::int64_t offset, std::int64_t limit);

    Statement statement() const;

    // The number of rows, without regard to page().
    Statement count() const;

private:
    struct Source {
        std::string_view alias;
        const Table* table;
    };
    struct Page {
        std::int64_t offset;
        std::int64_t limit;
    };

    std::pair<Source, std::string_view> locate(std::string_view name) const;
    std::string expression(std::string_view column) const;
    void inner_join(const Source& joined, const std::string& condition);
    std::string from_where() const;
    std::string ordering() const;

    const Schema* schema_;
    std::vector<Source> sources_;
    std::map<std::string, std::string, std::less<>> labels_;
    std::string from_;
    std::vector<std::string> columns_;
    std::vector<std::string> conditions_;
    std::vector<Value> parameters_;
    std::vector<std::string> descending_;
    std::optional<Page> page_;
};

} // namespace tavrinox::sql
