#pragma once

#include <string>
#include <vector>

#include "services/data_sources/registry/source_set.h"
#include "services/data_sources/source/source_type.h"

namespace tavrinox {

// One entry of the DATA_SOURCES section. Key and type are lower-case.
struct SourceEntry {
    std::string key;
    std::string type;
    Json settings;
};

// The type is the settings' TYPE, else the key.
SourceEntry make_source_entry(const std::string& instance_key, const Json& settings);

// In configuration order. Of two keys that differ only in letter case the later entry counts.
std::vector<SourceEntry> enabled_entries(const Json& section);

// Throws ValueError for an unknown type, and whatever the source's constructor throws.
SourcePtr create_source(const SourceTypes& types, const SourceEntry& entry);

// What the administrator is told when create_source() fails.
std::string load_failure_message(const SourceEntry& entry, const std::exception& error);

} // namespace tavrinox
