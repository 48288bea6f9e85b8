/*
 * Collects the pieces of a query as SQL text, which statement() and count() put together. Builder
 * calls resolve their names at once through expression() and locate(), so a join must come before
 * names that use its alias, and a maximum before its label is selected, filtered or sorted by.
 * Conditions and parameters_ grow in step, which pairs each value with its question mark. The
 * object keeps a pointer to the schema, which must outlive it.
 */
#include "platform/sql/select.h"

#include <algorithm>

#include <fmt/core.h>

#include "platform/errors.h"
#include "platform/text/strings.h"

namespace tavrinox::sql {

namespace {

std::string qualified(std::string_view alias, const Table& table, std::string_view column)
{
    // The lookup throws for an undeclared column, so no unchecked column name gets between the
    // quotes. The alias is written as given.
    return fmt::format(R"("{}"."{}")", alias, table.column(column).database_name());
}

// The condition under which a row of `holder` refers to a row of `target`.
std::string refers_to(std::string_view holder_alias, const Table& holder, std::string_view target_alias,
                      const Table& target, std::string_view join_column)
{
    const Reference& reference = holder.reference_to(target.name, join_column);
    std::vector<std::string> pairs;
    // A key of two columns gives two equations joined by AND, the first referring column with the
    // first target column and so on.
    for (std::size_t i = 0; i < reference.columns.size(); ++i) {
        pairs.push_back(qualified(holder_alias, holder, reference.columns[i]) + " = "
                        + qualified(target_alias, target, reference.target_columns[i]));
    }
    return text::join(pairs, " AND ");
}

} // namespace

// The first table gets no alias in FROM, so its own name serves as one. It stays at the front of
// sources_, where locate() and ordering() expect it.
Select::Select(const Schema& schema, std::string_view table)
    : schema_(&schema)
    , sources_{{schema.table(table).name, &schema.table(table)}}
    , from_(fmt::format(R"("{}")", table))
{
}

Select& Select::join(std::string_view navigation)
{
    const auto [origin, name] = locate(navigation);
    const Navigation& way = origin.table->navigation(name);
    const Source target{way.name, &schema_->table(way.target)};
    const auto link = [&](const Source& holder, const Source& referred) {
        return refers_to(holder.alias, *holder.table, referred.alias, *referred.table, way.join_column);
    };

    // The association table has to be joined first, because the condition of the target names its
    // alias. It becomes a source under its own table name, so its columns can be addressed as
    // well.
    if (!way.through.empty()) {
        const Source association{way.through, &schema_->table(way.through)};
        inner_join(association, link(association, origin));
        inner_join(target, link(association, target));
    } else {
        // The side that holds the foreign key goes first: the origin for "one", the target for
        // "many".
        inner_join(target, way.cardinality == Cardinality::one ? link(origin, target) : link(target, origin));
    }
    return *this;
}

Select& Select::join_maximum(std::string_view navigation, std::string_view column, std::string_view label)
{
    const auto [origin, name] = locate(navigation);
    const Navigation& way = origin.table->navigation(name);
    const Table& target = schema_->table(way.target);

    std::vector<std::string> group;
    // Grouping by the referring columns leaves at most one row for each key, so the LEFT JOIN
    // cannot multiply the rows of the query, and count() stays the same.
    for (const std::string_view key : target.reference_to(origin.table->name, way.join_column).columns)
        group.push_back(qualified(target.name, target, key));
    // Inside the subquery the columns belong to the target table, outside it to the navigation's
    // name. The subquery is not added to sources_, so only its label can be used afterwards.
    from_ += fmt::format(R"( LEFT JOIN (SELECT {0}, MAX({1}) AS "{2}" FROM "{3}" GROUP BY {0}) AS "{4}" ON {5})",
                         text::join(group, ", "), qualified(target.name, target, column), label, target.name, way.name,
                         refers_to(way.name, target, origin.alias, *origin.table, way.join_column));
    labels_.emplace(label, fmt::format(R"("{}"."{}")", way.name, label));
    return *this;
}

Select& Select::column_maximum(std::string_view navigation, std::string_view column, std::string_view label)
{
    const auto [origin, name] = locate(navigation);
    const Navigation& way = origin.table->navigation(name);
    const Table& target = schema_->table(way.target);
    // The label stands for a whole correlated subquery, which is written out again wherever the
    // label is used. FROM stays as it is.
    labels_.emplace(label,
                    fmt::format(R"((SELECT MAX({}) FROM "{}" WHERE {}))", qualified(target.name, target, column),
                                target.name,
                                refers_to(target.name, target, origin.alias, *origin.table, way.join_column)));
    return *this;
}

Select& Select::columns(std::initializer_list<std::string_view> names)
{
    for (const std::string_view name : names)
        columns_.push_back(expression(name));
    return *this;
}

Select& Select::where(std::string_view column, const Value& value)
{
    return where_any({column}, Match::equal, value);
}

Select& Select::where_any(std::initializer_list<std::string_view> names, Match match, const Value& value)
{
    // Placeholders are positional, so the value is added once for each name: two names give "(a =
    // ? OR b = ?)" and two parameters. The parentheses keep the OR together when from_where()
    // links the conditions with AND.
    std::vector<std::string> alternatives;
    for (const std::string_view name : names) {
        alternatives.push_back(expression(name) + (match == Match::like ? " LIKE ?" : " = ?"));
        parameters_.push_back(value);
    }
    conditions_.push_back(fmt::format("({})", text::join(alternatives, " OR ")));
    return *this;
}

Select& Select::where_like_any(std::string_view column, const std::vector<std::string>& patterns)
{
    const std::string name = expression(column);
    // An empty list of alternatives would be invalid SQL, so a condition that is false for every
    // row takes its place and no parameter is added.
    conditions_.push_back(
        patterns.empty()
            ? "(1 = 0)"
            : fmt::format("({})", text::join(std::vector<std::string>(patterns.size(), name + " LIKE ?"), " OR ")));
    parameters_.insert(parameters_.end(), patterns.begin(), patterns.end());
    return *this;
}

Select& Select::order_by_descending(std::string_view column)
{
    // Stores the resolved expression rather than the name, so that ordering() can compare it with
    // the key columns.
    descending_.push_back(expression(column));
    return *this;
}

Select& Select::page(std::int64_t offset, std::int64_t limit)
{
    page_ = Page{offset, limit};
    return *this;
}

Statement Select::statement() const
{
    // Without a page, the key takes part in the sorting only if a descending column was asked for.
    // A page is always sorted, so it needs such a column or a primary key in the first table.
    if (!page_) {
        const std::string order = descending_.empty() ? "" : " ORDER BY " + ordering();
        return {fmt::format("SELECT {} {}{}", text::join(columns_, ", "), from_where(), order), parameters_};
    }

    // The engines share neither TOP nor LIMIT, but all of them can number rows.
    std::vector<std::string> inner;
    std::vector<std::string> outer;
    // Columns of joined tables may share a name, which would be ambiguous in the derived table.
    // They are renamed by position to "c0", "c1" and so on, so a paged result has to be read by
    // position too.
    for (const std::string& column : columns_) {
        outer.push_back(fmt::format(R"("c{}")", outer.size()));
        inner.push_back(column + " AS " + outer.back());
    }
    Statement result{fmt::format(R"(SELECT {} FROM (SELECT {}, ROW_NUMBER() OVER (ORDER BY {}) AS "place" {}))"
                                 R"( AS "numbered" WHERE "place" > ? AND "place" <= ? ORDER BY "place")",
                                 text::join(outer, ", "), text::join(inner, ", "), ordering(), from_where()),
                     parameters_};
    // ROW_NUMBER starts at 1: offset 20 and limit 10 keep the places above 20 and up to 30. These
    // two values come last because their question marks follow those of the conditions.
    result.parameters.emplace_back(page_->offset);
    result.parameters.emplace_back(page_->offset + page_->limit);
    return result;
}

Statement Select::count() const
{
    // Joins count as well: a row with three related rows in an inner join counts three times.
    return {"SELECT COUNT(*) " + from_where(), parameters_};
}

std::pair<Select::Source, std::string_view> Select::locate(std::string_view name) const
{
    const auto parts = text::split_once(name, ".");
    if (!parts)
        return {sources_.front(), name};
    const auto source = std::ranges::find(sources_, parts->first, &Source::alias);
    if (source == sources_.end())
        throw ValueError(fmt::format("'{}' has not been joined", parts->first));
    return {*source, parts->second};
}

std::string Select::expression(std::string_view column) const
{
    // Labels are looked up first, so a label hides a column of the first table that has the same
    // name.
    if (const auto label = labels_.find(column); label != labels_.end())
        return label->second;
    const auto [source, name] = locate(column);
    return qualified(source.alias, *source.table, name);
}

void Select::inner_join(const Source& joined, const std::string& condition)
{
    from_ += fmt::format(R"( JOIN "{}" AS "{}" ON {})", joined.table->name, joined.alias, condition);
    // From here on locate() finds the alias, so later names and joins can start from it.
    sources_.push_back(joined);
}

std::string Select::from_where() const
{
    return fmt::format("FROM {}{}{}", from_, conditions_.empty() ? "" : " WHERE ", text::join(conditions_, " AND "));
}

std::string Select::ordering() const
{
    std::vector<std::string> terms;
    // Engines differ in where they put nulls. The leading term is 0 for a value and 1 for null, so
    // nulls come last everywhere.
    for (const std::string& column : descending_)
        terms.push_back(fmt::format("CASE WHEN {0} IS NULL THEN 1 ELSE 0 END, {0} DESC", column));
    // The key settles ties. Without it, equal rows could change places between two queries and
    // turn up on two pages or on none.
    for (const Column& column : sources_.front().table->columns) {
        if (column.constraint != Constraint::primary_key)
            continue;
        // SQL Server refuses a column that is named twice.
        if (std::string key = expression(column.name); std::ranges::find(descending_, key) == descending_.end())
            terms.push_back(std::move(key));
    }
    return text::join(terms, ", ");
}

} // namespace tavrinox::sql
