// Describes the tables of a database that somebody else creates and fills. A schema is constant
// data: all names are string literals, and it may be read from any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tavrinox::sql {

enum class ColumnType {
    small_integer,
    integer,
    big_integer,
    boolean,
    floating_point,
    text,
    long_text,
    date,
    time,
    date_time,
    blob,
};

enum class Constraint {
    nullable,
    not_null,
    // Not null, and false for a new row that says nothing else.
    default_false,
    // The key consists of all such columns, in their order.
    primary_key,
};

struct Column {
    std::string_view name;
    ColumnType type;
    Constraint constraint = Constraint::nullable;
    // The most characters that a text may have; 0 where none is declared.
    std::size_t length = 0;
    // Set only where the database calls the column differently.
    std::string_view stored_as{};

    std::string_view database_name() const { return stored_as.empty() ? name : stored_as; }
};

// A foreign key. The two lists of columns are paired by position.
struct Reference {
    std::vector<std::string_view> columns;
    std::string_view target;
    std::vector<std::string_view> target_columns;
};

enum class Cardinality {
    // The table itself holds the reference.
    one,
    // The target holds the reference, or an association table links the two.
    many,
};

// A named way from a row to its related rows.
struct Navigation {
    std::string_view name;
    std::string_view target;
    Cardinality cardinality;
    // The navigation of the target that leads back; empty if there is none.
    std::string_view inverse{};
    // The (first) referring column. Needed only where several references join the two tables.
    std::string_view join_column{};
    // The association table of a many-to-many link.
    std::string_view through{};
};

// The lookups throw ValueError for a name that is not declared.
struct Table {
    std::string_view name;
    std::vector<Column> columns{};
    std::vector<Reference> references{};
    std::vector<Navigation> navigations{};

    const Column& column(std::string_view column_name) const;
    const Navigation& navigation(std::string_view navigation_name) const;

    // The reference to `target`; if `join_column` is given, the one that begins with it.
    const Reference& reference_to(std::string_view target, std::string_view join_column = {}) const;
};

struct Schema {
    std::vector<Table> tables;

    const Table& table(std::string_view table_name) const;
};

} // namespace tavrinox::sql
