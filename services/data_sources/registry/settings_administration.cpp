/*
 * Builds the JSON and results that the settings pages show, by asking source objects for their
 * schema, validation or connection test. The schema and validation functions prefer the source
 * already loaded under the key and otherwise build one through create_source(), whereas the
 * connection test builds a fresh one. Failures to build are turned into a log line or a result, so
 * one bad type or entry does not spoil the answer for the rest.
 */
#include "services/data_sources/registry/settings_administration.h"

#include <utility>

#include "platform/logging/logging.h"
#include "services/data_sources/registry/recordings.h"

namespace tavrinox {

// Each type is built with no settings but its TYPE and with its own name as key, so a constructor
// has to cope with that bare minimum for the type to appear here.
Json get_settings_schemas(const SourceTypes& types)
{
    Json schemas = Json::object();
    for (const SourceType& type : types) {
        try {
            Json schema = type.create({{"TYPE", type.name}}, type.name)->get_settings_schema();
            schema["type"] = type.name;
            // Null tells these blank schemas from those of configured entries, which carry their
            // key here.
            schema["instance_key"] = nullptr;
            schemas[type.name] = std::move(schema);
        } catch (const std::exception& error) {
            logging::error("Datenquellen-Typ '{}' konnte nicht geladen werden: {}", type.name, error.what());
        }
    }
    return schemas;
}

Json get_available_source_types(const SourceTypes& types)
{
    // The loop below only refers to this object through items(), so it needs a name to stay alive.
    const Json schemas = get_settings_schemas(types);
    Json available = Json::object();
    for (const auto& [type, schema] : schemas.items()) {
        // at() throws outside a try block here, so a schema without title or icon fails the whole
        // call, not just its type.
        available[type] = {{"type", type},
                           {"title", schema.at("title")},
                           {"icon", schema.at("icon")},
                           {"image_icon", source_icon_url(type)}};
    }
    return available;
}

Json get_configured_settings_schemas(const SourceTypes& types, const SourceSet& sources, const Json& section)
{
    Json schemas = Json::object();
    // Walks the raw section, so disabled entries get a schema too.
    for (const auto& [instance_key, settings] : section.items()) {
        const SourceEntry entry = make_source_entry(instance_key, settings);
        try {
            const SourcePtr loaded = sources.find(entry.key);
            Json schema = (loaded ? loaded : create_source(types, entry))->get_settings_schema();
            schema["type"] = entry.type;
            schema["instance_key"] = entry.key;
            // LABEL wins, then the schema's own title, then the key. The title is read even when
            // LABEL is set, so a schema without one throws and its entry is left out.
            schema["title"] = setting_text(settings, "LABEL", text::text_or(schema.at("title"), entry.key));
            schemas[entry.key] = std::move(schema);
        } catch (const std::exception& error) {
            logging::error("Settings-Schema für '{}' vom Typ '{}' konnte nicht geladen werden: {}", entry.key,
                           entry.type, error.what());
        }
    }
    return schemas;
}

ValidationResult validate_source_settings(const SourceTypes& types, const SourceSet& sources,
                                          const std::string& instance_key, const Json& config)
{
    const SourceEntry entry = make_source_entry(instance_key, config);
    SourcePtr source = sources.find(entry.key);
    try {
        if (!source)
            source = create_source(types, entry);
    } catch (const std::exception& error) {
        // A source that cannot be built counts as a validation error, so the caller needs no
        // handling of its own for it.
        return {.errors = {load_failure_message(entry, error)}};
    }
    return source->validate_settings(config);
}

ConnectionTestResult test_source_settings(const SourceTypes& types, const SourceSet& sources,
                                          const std::string& instance_key, const Json& config)
{
    SourceEntry entry = make_source_entry(instance_key, config);
    // The entry keeps the new settings but takes the loaded type, so create_source() below builds
    // the same kind of source as the live one.
    if (const SourcePtr loaded = sources.find(entry.key))
        entry.type = loaded->type();

    // Never the live source: it would serve patients from the tested address while the test runs.
    SourcePtr source;
    try {
        source = create_source(types, entry);
    } catch (const std::exception& error) {
        return {.message = load_failure_message(entry, error), .errors = {error.what()}};
    }
    return source->test_settings(config);
}

} // namespace tavrinox
