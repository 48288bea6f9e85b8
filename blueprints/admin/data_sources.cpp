#include "blueprints/admin/handlers.h"
#include "blueprints/admin/source_settings.h"
#include "platform/logging/logging.h"

namespace tavrinox {
namespace {

// The posted settings of one instance, with the stored secrets in place of their placeholders.
Json posted_instance(const Application& app, const web::Request& request)
{
    const Json body = web::json_body(request);
    if (!body.is_object())
        throw ValueError("Die Einstellungen einer Datenquelle müssen ein JSON-Objekt sein.");
    const Json& stored = app.config.current()->section("DATA_SOURCES");
    const std::string key = normalise_instance_key(request.param("source_key"));
    return restore_secrets(body, text::field(stored, key), key);
}

} // namespace

web::Response save_data_sources(Application& app, web::Request& request)
{
    // While the server stops, a save whose answer may not reach the page is not made.
    if (!request.promise_answer())
        throw web::HttpError(503);
    try {
        const Json posted = normalise_data_sources(web::json_body(request));
        auto save = app.config.begin_save();
        require_readable_config_file(app);
        const Json data_sources = restore_source_secrets(posted, app.config.current()->section("DATA_SOURCES"));
        save.write_section("DATA_SOURCES", data_sources);
        app.data_sources.reload(data_sources);
        return web::json_response({{"success", true},
                                   {"message", "Datenquellen gespeichert und neu geladen."},
                                   {"data_sources", hide_secrets(data_sources)}});
    } catch (const std::exception& error) {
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
        return web::json_response(ConnectionTestResult{.message = refusal.what(), .errors = {refusal.what()}});
    }
}

web::Response validate_data_source(Application& app, web::Request& request)
{
    try {
        const ValidationResult result =
            app.data_sources.validate_source_settings(request.param("source_key"), posted_instance(app, request));
        return web::json_response(result);
    } catch (const SecretDestinationChanged& refusal) {
        return web::json_response(ValidationResult{.errors = {refusal.what()}});
    }
}

} // namespace tavrinox
