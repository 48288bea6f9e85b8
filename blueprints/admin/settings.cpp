#include <limits>

#include "blueprints/admin/handlers.h"
#include "blueprints/admin/source_settings.h"
#include "platform/logging/logging.h"
#include "platform/text/strings.h"

namespace tavrinox {
namespace {

constexpr int default_voice_port = 8765;
constexpr int default_smtp_port = 587;
constexpr int default_log_bytes = 10485760;
constexpr int default_log_count = 5;
constexpr int default_threads = 20;

struct Limits {
    std::int64_t lowest;
    std::int64_t highest;
};
constexpr Limits port_range{1, 65535};
constexpr Limits at_least_one{1, std::numeric_limits<std::int32_t>::max()};
constexpr Limits any_count{0, std::numeric_limits<std::int32_t>::max()};

// The form's fields as the save reads them: checked before anything is written.
class SettingsForm {
public:
    explicit SettingsForm(const web::Request& request)
        : request_(request)
    {
    }

    bool is_ticked(std::string_view name) const { return request_.form(name).has_value(); }

    std::string trimmed(std::string_view name) const { return text::trim(request_.form(name).value_or("")); }

    std::int64_t number(std::string_view name, std::int64_t fallback, const std::string& label, Limits limits) const
    {
        const auto posted = request_.form(name);
        const auto value = posted ? text::try_integer(Json(*posted)) : std::optional<std::int64_t>(fallback);
        if (!value)
            throw ValueError(fmt::format("{} ist keine ganze Zahl: '{}'", label, posted.value_or("")));
        if (*value < limits.lowest || *value > limits.highest)
            throw ValueError(fmt::format("{} muss zwischen {} und {} liegen, nicht {}.", label, limits.lowest,
                                         limits.highest, *value));
        return *value;
    }

    std::optional<std::string> raw(std::string_view name) const { return request_.form(name); }

private:
    const web::Request& request_;
};

// The posted data-source mapping, and whether it had to be replaced by the running one.
struct PostedSources {
    Json mapping;
    bool unreadable = false;
};

PostedSources posted_sources(const SettingsForm& form, const Json& running)
{
    const auto parsed = text::try_parse_json(form.raw("data_sources_json").value_or("{}"));
    if (!parsed)
        return {running.is_object() ? running : Json::object(), true};
    return {*parsed, false};
}

Json with_key(Json section, const std::string& key, Json value)
{
    if (!section.is_object())
        section = Json::object();
    section[key] = std::move(value);
    return section;
}

// The new file: what runs now with the form's values put in, so that keys the form does not show are kept.
Json new_configuration(const SettingsForm& form, const Config& running, const Json& data_sources)
{
    const auto section = [&](const char* name) { return running.section(name); };
    const Json& server = section("SERVER");
    const std::int64_t running_threads = text::try_integer(text::field(server, "THREADS")).value_or(default_threads);

    Json document = running.data;
    document["DATA_SOURCES"] = data_sources;

    Json app = with_key(section("APP"), "DEBUG", form.is_ticked("app_debug"));
    if (const std::string secret = form.raw("app_secret").value_or(""); !secret.empty())
        app["SECRET_KEY"] = secret;
    document["APP"] = std::move(app);

    Json new_server =
        with_key(server, "PORT", form.number("server_port", DEFAULT_SERVER_PORT, "HTTP Port", port_range));
    new_server["THREADS"] = form.number("server_threads", running_threads, "Anzahl der Threads", at_least_one);
    document["SERVER"] = std::move(new_server);

    Json voice = with_key(section("VOICE"), "ENABLED", form.is_ticked("voice_server_enabled"));
    voice["PORT"] = form.number("voice_port", default_voice_port, "Voice Port", port_range);
    document["VOICE"] = std::move(voice);

    Json mail = with_key(section("MAIL"), "ENABLED", form.is_ticked("mail_enabled"));
    mail["SMTP_HOST"] = form.trimmed("mail_smtp_host");
    mail["SMTP_PORT"] = form.number("mail_smtp_port", default_smtp_port, "SMTP Port", port_range);
    mail["STARTTLS"] = form.is_ticked("mail_starttls");
    mail["SSL"] = form.is_ticked("mail_ssl");
    mail["USERNAME"] = form.trimmed("mail_username");
    mail["DEFAULT_SENDER"] = form.trimmed("mail_sender");
    mail["DEFAULT_SENDER_NAME"] = form.trimmed("mail_sender_name");
    // The mail password lives in secrets.json alone.
    mail.erase("PASSWORD");
    document["MAIL"] = std::move(mail);

    const Json& logging_section = section("LOGGING");
    Json logging =
        with_key(logging_section, "LEVEL",
                 form.raw("log_level") ? Json(*form.raw("log_level")) : text::field(logging_section, "LEVEL"));
    logging["MAX_BYTES"] = form.number("log_bytes", default_log_bytes, "Max Bytes", any_count);
    logging["BACKUP_COUNT"] = form.number("log_count", default_log_count, "Backup Count", any_count);
    document["LOGGING"] = std::move(logging);

    if (!document.contains("INFO"))
        document["INFO"] = {{"PRAXIS", "Zahnarztpraxis"}};
    if (!document.contains("SSL"))
        document["SSL"] = {{"ENABLED", true}};
    return document;
}

void save_all_settings(Application& app, web::Request& request)
{
    const SettingsForm form(request);
    auto save = app.config.begin_save();
    const auto running = app.config.current();
    const Json& running_sources = running->section("DATA_SOURCES");

    PostedSources posted = posted_sources(form, running_sources);
    if (posted.unreadable)
        request.flash("Datenquellen-Konfiguration konnte nicht gelesen werden.", "error");
    const Json data_sources = restore_source_secrets(normalise_data_sources(posted.mapping), running_sources);
    const Json document = new_configuration(form, *running, data_sources);
    const bool port_changed = text::field(running->section("SERVER"), "PORT") != document["SERVER"]["PORT"];

    // Read before anything is written, so that an unreadable secrets file stops the save.
    save.load_secrets();
    if (const std::string password = form.raw("mail_password").value_or(""); !password.empty())
        save.write_secret("MAIL_PASSWORD", password);
    save.write_config(document);

    if (const auto problem = apply_voice_server_runtime(app.voice_server, document))
        request.flash(*problem, "warning");
    app.data_sources.reload(data_sources);

    request.flash("Konfiguration gespeichert und Datenquellen neu geladen.", "success");
    if (port_changed)
        request.flash("Die Änderung des HTTP-Ports wird erst nach einem Neustart des Dienstes aktiv.", "warning");
}

} // namespace

web::Response settings(Application& app, web::Request& request)
{
    const auto running = app.config.current();
    const Json& sources = running->section("DATA_SOURCES");
    return render_page(app, request, "admin/settings.html",
                       {{"active_tab", "admin"},
                        {"data_source_schemas", app.data_sources.get_settings_schemas()},
                        {"data_source_config", hide_secrets(sources.is_object() ? sources : Json::object())},
                        {"data_source_status", app.data_sources.get_status()},
                        {"available_source_types", app.data_sources.get_available_source_types()},
                        {"mail_password_set", !running->mail_password().empty()}});
}

web::Response save_settings(Application& app, web::Request& request)
{
    try {
        save_all_settings(app, request);
    } catch (const std::exception& error) {
        logging::error("Fehler beim Speichern der Settings: {}", error.what());
        request.flash(fmt::format("Fehler beim Speichern: {}", error.what()), "error");
    }
    return web::redirect(request.url_for("admin.settings"));
}

web::Response test_mail(Application& app, web::Request& request)
{
    const Json body = json_body(request);
    if (!body.is_object())
        throw ValueError("Der Mail-Test erwartet ein JSON-Objekt.");
    const Json& email = text::field(body, "email");
    if (!text::truthy(email))
        return web::json_response({{"success", false}, {"message", "Keine Zieladresse angegeben"}}, 400);
    try {
        app.mail_service.send_mail(text::to_text(email), "Tavrinox Mail-Test",
                                   "Der Mailversand funktioniert erfolgreich.");
    } catch (const std::exception& error) {
        return web::json_response({{"success", false}, {"message", error.what()}}, 500);
    }
    return web::json_response({{"success", true}, {"message", "Testmail erfolgreich versendet."}});
}

} // namespace tavrinox
