/*
 * Looks up schema entries by linear scan and returns references into the vectors searched, so a
 * result lives only as long as the schema that owns it. A lookup that finds nothing throws instead
 * of returning null, so callers use the result unchecked.
 */
#include "platform/sql/schema.h"

#include <algorithm>

#include <fmt/core.h>

#include "platform/errors.h"

namespace tavrinox::sql {

namespace {

template <typename Item>
const Item& named(const std::vector<Item>& items, std::string_view name)
{
    const auto found = std::ranges::find(items, name, &Item::name);
    if (found == items.end())
        throw ValueError(fmt::format("'{}' is not declared in the schema", name));
    return *found;
}

} // namespace

const Column& Table::column(std::string_view column_name) const
{
    return named(columns, column_name);
}

const Navigation& Table::navigation(std::string_view navigation_name) const
{
    return named(navigations, navigation_name);
}

const Reference& Table::reference_to(std::string_view target, std::string_view join_column) const
{
    // The first match in declaration order wins: without a join column, a second reference to the
    // same target is not reached.
    for (const Reference& reference : references) {
        if (reference.target == target && (join_column.empty() || reference.columns.front() == join_column))
            return reference;
    }
    throw ValueError(fmt::format("'{}' has no reference to '{}'", name, target));
}

const Table& Schema::table(std::string_view table_name) const
{
    return named(tables, table_name);
}

} // namespace tavrinox::sql
