/*
 * Turns the configuration section into normalised entries and entries into source objects. Keys
 * and types are lowered once in make_source_entry(), and the later lookups compare them exactly.
 */
#include "services/data_sources/registry/source_entries.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/text/strings.h"

namespace tavrinox {

// An entry "Lab1" without TYPE gets both key and type "lab1". The settings are copied unchanged.
SourceEntry make_source_entry(const std::string& instance_key, const Json& settings)
{
    return {.key = text::lower(instance_key),
            .type = text::lower(setting_text(settings, "TYPE", instance_key)),
            .settings = settings};
}

std::vector<SourceEntry> enabled_entries(const Json& section)
{
    std::vector<SourceEntry> entries;
    if (!section.is_object())
        return entries;
    for (const auto& [instance_key, settings] : section.items()) {
        if (!setting_flag(settings, "ENABLED"))
            continue;
        SourceEntry entry = make_source_entry(instance_key, settings);
        // The later entry takes over the earlier one's position: A, b, a gives a, b, with a
        // holding the last settings. A disabled duplicate was skipped above and replaces nothing.
        if (const auto same = std::ranges::find(entries, entry.key, &SourceEntry::key); same != entries.end())
            *same = std::move(entry);
        else
            entries.push_back(std::move(entry));
    }
    return entries;
}

SourcePtr create_source(const SourceTypes& types, const SourceEntry& entry)
{
    // An exact comparison with a lowered type, so a type must be registered under a lower-case
    // name to be found.
    const auto type = std::ranges::find(types, entry.type, &SourceType::name);
    if (type == types.end())
        throw ValueError(fmt::format("Unbekannter Datenquellen-Typ '{}'", entry.type));
    return type->create(entry.settings, entry.key);
}

std::string load_failure_message(const SourceEntry& entry, const std::exception& error)
{
    return fmt::format("Datenquelle '{}' vom Typ '{}' konnte nicht geladen werden: {}", entry.key, entry.type,
                       error.what());
}

} // namespace tavrinox
