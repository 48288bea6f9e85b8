/*
 * Answers the three posts of the data-source dialog. A save normalises the whole section, puts
 * stored secrets back in place of their placeholders, writes it and then reloads the running
 * sources; its answer hides the secrets again and names what changed. Test and validate take the
 * settings of a single instance, restore its secrets in the same way and pass them on without
 * writing the configuration. There a SecretDestinationChanged becomes a normal result that the
 * dialog can show, while other exceptions leave the handler.
 */
#include <utility>
#include <vector>

#include "blueprints/admin/handlers.h"
#include "blueprints/admin/source_settings.h"
#include "platform/logging/logging.h"
#include "platform/text/strings.h"

namespace tavrinox {
namespace {

// The posted settings of one instance, with the stored secrets in place of their placeholders.
Json posted_instance(const Application& app, const web::Request& request)
{
    const Json body = web::json_body(request);
    // Checked before the secrets are restored, since that step looks up named settings in an
    // object.
    if (!body.is_object())
        throw ValueError("Die Einstellungen einer Datenquelle müssen ein JSON-Objekt sein.");
    const Json& stored = app.config.current()->section("DATA_SOURCES");
    // The key from the address is normalised first, so that it is looked up in its normalised
    // form.
    const std::string key = normalise_instance_key(request.param("source_key"));
    return restore_secrets(body, text::field(stored, key), key);
}

// The trimmed LABEL, or the instance key when the label is missing or blank, so a message always
// has something to call the entry.
std::string label_of(const Json& entry, const std::string& key)
{
    const std::string label = text::trim(text::text_or(text::field(entry, "LABEL")));
    return label.empty() ? key : label;
}

// What a save changed, by the names the administrator sees: which entries are new, changed or gone.
std::string saved_message(const Json& before, const Json& after)
{
    std::vector<std::string> added;
    std::vector<std::string> changed;
    std::vector<std::string> removed;
    const auto quoted = [](const std::string& label) { return "„" + label + "“"; };
    for (const auto& [key, entry] : after.items()) {
        // A null here marks the entry as new. Otherwise the whole entries are compared, so a
        // change to any one setting, a restored secret included, counts as changed.
        const Json& old_entry = text::field(before, key);
        if (old_entry.is_null())
            added.push_back(quoted(label_of(entry, key)));
        else if (old_entry != entry)
            changed.push_back(quoted(label_of(entry, key)));
    }
    // The old section may be something other than an object; then nothing can have been removed.
    // Labels of removed entries come from the old settings, the one place that still has them.
    if (before.is_object()) {
        for (const auto& [key, entry] : before.items()) {
            if (!after.contains(key))
                removed.push_back(quoted(label_of(entry, key)));
        }
    }
    if (added.empty() && changed.empty() && removed.empty())
        return "Datenquellen gespeichert: keine Änderungen.";
    std::string message = "Datenquellen gespeichert.";
    // Headings without entries are left out. One new and two removed sources give: Datenquellen
    // gespeichert. Neu: „A“. Entfernt: „B“, „C“.
    for (const auto& [heading, labels] : {std::pair{"Neu", &added}, {"Geändert", &changed}, {"Entfernt", &removed}}) {
        if (!labels->empty())
            message += fmt::format(" {}: {}.", heading, text::join(*labels, ", "));
    }
    return message;
}

} // namespace

web::Response save_data_sources(Application& app, web::Request& request)
{
    // While the server stops, a save whose answer may not reach the page is not made.
    if (!request.promise_answer())
        throw web::HttpError(503);
    try {
        // The body is parsed and normalised before the save begins, so a malformed one fails
        // without starting it.
        const Json posted = normalise_data_sources(web::json_body(request));
        auto save = app.config.begin_save();
        require_readable_config_file(app);
        // A copy, not a reference: it is still needed for the message after write_section() has
        // replaced the section.
        const Json before = app.config.current()->section("DATA_SOURCES");
        const Json data_sources = restore_source_secrets(posted, before);
        save.write_section("DATA_SOURCES", data_sources);
        // Comes after the write, so when writing throws, the running sources keep their settings.
        app.data_sources.reload(data_sources);
        return web::json_response({{"success", true},
                                   {"message", saved_message(before, data_sources)},
                                   {"data_sources", hide_secrets(data_sources)}});
    } catch (const std::exception& error) {
        // Any standard exception from the steps above, a bad body included, is logged and answered
        // with 500 and its text. The 503 is thrown outside this block and keeps its own status.
        logging::error("Datenquellen konnten nicht gespeichert werden: {}", error.what());
        return web::json_response({{"success", false}, {"message", error.what()}}, 500);
    }
}

web::Response test_data_source(Application& app, web::Request& request)
{
    try {
        const ConnectionTestResult result =
            app.data_sources.test_source_settings(request.param("source_key"), posted_instance(app, request));
        return web::json_response(result);
    } catch (const SecretDestinationChanged& refusal) {
        // The refusal fills both the message and the error list.
        return web::json_response(ConnectionTestResult{.message = refusal.what(), .errors = {refusal.what()}});
    }
}

web::Response validate_data_source(Application& app, web::Request& request)
{
    // Follows the same path as the connection test, but a refusal has just the error list to go
    // into.
    try {
        const ValidationResult result =
            app.data_sources.validate_source_settings(request.param("source_key"), posted_instance(app, request));
        return web::json_response(result);
    } catch (const SecretDestinationChanged& refusal) {
        return web::json_response(ValidationResult{.errors = {refusal.what()}});
    }
}

} // namespace tavrinox
