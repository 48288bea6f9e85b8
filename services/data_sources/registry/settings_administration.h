// Answers the settings pages' questions with source objects that are built for the one question.
#pragma once

#include <string>

#include "services/data_sources/registry/source_entries.h"

namespace tavrinox {

// A type or entry whose source cannot be built is logged and left out.
Json get_available_source_types(const SourceTypes& types);
Json get_settings_schemas(const SourceTypes& types);
Json get_configured_settings_schemas(const SourceTypes& types, const SourceSet& sources, const Json& section);

// When a source is loaded under the key, its type holds, whatever TYPE the settings name.
ValidationResult validate_source_settings(const SourceTypes& types, const SourceSet& sources,
                                          const std::string& instance_key, const Json& config);
ConnectionTestResult test_source_settings(const SourceTypes& types, const SourceSet& sources,
                                          const std::string& instance_key, const Json& config);

} // namespace tavrinox
