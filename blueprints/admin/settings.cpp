/*
 * Shows the admin settings page, saves its form and sends a test mail. A save builds one complete
 * document from the form and the running configuration, and only then writes it and passes it on
 * to the voice server and the data sources. The browser gets placeholders instead of the stored
 * source secrets, so a save first puts the stored values back, and it refuses when they would go
 * somewhere new. Errors caught during a save become messages on the page, to which the browser is
 * redirected.
 */
#include <array>
#include <limits>

#include "blueprints/admin/handlers.h"
#include "blueprints/admin/source_settings.h"
#include "platform/logging/logging.h"
#include "platform/text/strings.h"

namespace tavrinox {
namespace {

// Both ends belong to the range: `number` refuses what lies below `lowest` or above `highest`.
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

    // A browser leaves an unticked box out of the form, so being present is the value here: even
    // an empty text counts as ticked.
    bool is_ticked(std::string_view name) const { return request_.form(name).has_value(); }

    std::string trimmed(std::string_view name) const { return text::trim(request_.form(name).value_or("")); }

    // The fallback stands in only for a field that was not posted; a posted text that is no
    // integer throws instead of being replaced. The limits apply to the fallback too. With
    // `port_range`, a posted "65535" passes, while "65536" and "0" throw with the label in the
    // message.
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
    // A reference, so the form must not outlive the request it was made from.
    const web::Request& request_;
};

// The posted data-source mapping, and whether it had to be replaced by the running one.
struct PostedSources {
    Json mapping;
    bool unreadable = false;
};

// An absent field counts as `{}`, a mapping without sources. Text that does not parse gives the
// running mapping and sets the flag, so the other settings can still be saved. JSON that parses
// but is no object, such as `[]`, passes through here and is refused by `normalise_data_sources`.
PostedSources posted_sources(const SettingsForm& form, const Json& running)
{
    const auto parsed = text::try_parse_json(form.raw("data_sources_json").value_or("{}"));
    if (!parsed)
        return {running.is_object() ? running : Json::object(), true};
    return {*parsed, false};
}

// The settings of the server that the page has no field for. They stay as the file has them.
constexpr std::array server_file_only_keys{"DECODING_MEMORY_MB", "THUMBNAIL_CACHE_MB"};

// The new file: exactly these sections and keys, in this order. `INFO` and `SSL` are not on the form and are copied
// from the running configuration, and so are the file-only keys of `SERVER`.
Json new_configuration(const SettingsForm& form, const Config& running, const Json& data_sources)
{
    const auto section = [&](const char* name) -> const Json& { return running.section(name); };
    const Json defaults = default_config();
    // A section is taken whole, either from the running configuration or from the defaults; the
    // two are not merged.
    const auto kept = [&](const char* name) {
        return running.data.contains(name) ? running.data[name] : defaults[name];
    };
    // Numbers missing from the form fall back to the built-in defaults, not to the running values.
    // The thread count is the exception and falls back to the running one.
    const auto default_number = [&](const char* name, const char* key) {
        return defaults[name][key].get<std::int64_t>();
    };
    // Blank or absent, this field keeps the running key; any other text is taken as typed, without
    // trimming.
    const std::string secret = form.raw("app_secret").value_or("");
    const std::optional<std::string> log_level = form.raw("log_level");

    Json document = Json::object();
    document["DATA_SOURCES"] = data_sources;
    document["APP"] = {
        {"DEBUG", form.is_ticked("app_debug")},
        {"SECRET_KEY", secret.empty() ? text::field(section("APP"), "SECRET_KEY") : Json(secret)},
    };
    document["SERVER"] = {
        {"PORT", form.number("server_port", default_number("SERVER", "PORT"), "HTTP Port", port_range)},
        {"THREADS", form.number("server_threads", running.server().threads, "Anzahl der Threads", at_least_one)},
    };
    // A key that the running section lacks is left out rather than written as null, so it stays
    // unset in the file.
    for (const char* key : server_file_only_keys) {
        if (section("SERVER").contains(key))
            document["SERVER"][key] = section("SERVER")[key];
    }
    document["VOICE"] = {
        {"ENABLED", form.is_ticked("voice_server_enabled")},
        {"PORT", form.number("voice_port", default_number("VOICE", "PORT"), "Voice Port", port_range)},
    };
    document["MAIL"] = {
        {"ENABLED", form.is_ticked("mail_enabled")},
        {"SMTP_HOST", form.trimmed("mail_smtp_host")},
        {"SMTP_PORT", form.number("mail_smtp_port", default_number("MAIL", "SMTP_PORT"), "SMTP Port", port_range)},
        {"STARTTLS", form.is_ticked("mail_starttls")},
        {"SSL", form.is_ticked("mail_ssl")},
        {"USERNAME", form.trimmed("mail_username")},
        {"DEFAULT_SENDER", form.trimmed("mail_sender")},
        {"DEFAULT_SENDER_NAME", form.trimmed("mail_sender_name")},
    };
    document["LOGGING"] = {
        {"LEVEL", log_level ? Json(*log_level) : text::field(section("LOGGING"), "LEVEL")},
        {"MAX_BYTES", form.number("log_bytes", default_number("LOGGING", "MAX_BYTES"), "Max Bytes", any_count)},
        {"BACKUP_COUNT",
         form.number("log_count", default_number("LOGGING", "BACKUP_COUNT"), "Backup Count", any_count)},
    };
    document["INFO"] = kept("INFO");
    document["SSL"] = kept("SSL");
    return document;
}

// Whether the stored mail password would go to another server or account than before.
bool mail_destination_changed(const Config& running, const Json& document)
{
    // The form's host and user name are already trimmed, so the stored ones are trimmed before the
    // comparison; otherwise a stored host with a space at its end would count as a change. A port
    // going from 587 to 465 is a change, and so is a new user name on the same server.
    const MailSettings before = running.mail();
    const Json& after = document["MAIL"];
    return after["SMTP_HOST"] != text::trim(before.host) || after["SMTP_PORT"] != before.port
        || after["USERNAME"] != text::trim(before.username);
}

// The order matters: the checks that can refuse the form run before the first write, the secrets
// are written before the configuration, and the running services follow last.
void save_all_settings(Application& app, web::Request& request)
{
    const SettingsForm form(request);
    auto save = app.config.begin_save();
    // One snapshot serves the whole save. It has to stay held, because `running_sources` refers
    // into it.
    const auto running = app.config.current();
    const Json& running_sources = running->section("DATA_SOURCES");

    PostedSources posted = posted_sources(form, running_sources);
    if (posted.unreadable)
        request.flash("Datenquellen-Konfiguration konnte nicht gelesen werden.", "error");
    // Normalising comes first because the stored entry is looked up by its instance key: a posted
    // " Archiv " finds the stored "archiv" only after trimming and lower-casing. The result holds
    // the real secrets again, so it must not be handed to a page.
    const Json data_sources = restore_source_secrets(normalise_data_sources(posted.mapping), running_sources);
    const Json document = new_configuration(form, *running, data_sources);
    const bool port_changed = running->server().port != document["SERVER"]["PORT"];

    // A blank password field leaves the stored password in use, which is refused when the host,
    // port or user name changed. With a newly typed password, or with none stored, the destination
    // may change.
    const std::string mail_password = form.raw("mail_password").value_or("");
    if (mail_password.empty() && !running->mail_password().empty() && mail_destination_changed(*running, document))
        throw SecretDestinationChanged::of_mail();

    // Read before anything is written, so that an unreadable secrets file stops the save.
    save.load_secrets();
    // Written ahead of the configuration, so an exception here ends the save before `write_config`
    // is reached.
    if (!mail_password.empty())
        save.write_secret("MAIL_PASSWORD", mail_password);
    save.write_config(document);

    // The file is written by now, so a voice server that does not start gives a warning and the
    // save goes on to the data sources.
    if (const auto problem = apply_voice_server_runtime(app.voice_server, document))
        request.flash(*problem, "warning");
    // Takes the mapping with the restored secrets, as the sources need the real values and not the
    // placeholders.
    app.data_sources.reload(data_sources);

    request.flash("Konfiguration gespeichert und Datenquellen neu geladen.", "success");
    if (port_changed)
        request.flash("Die Änderung des HTTP-Ports wird erst nach einem Neustart des Dienstes aktiv.", "warning");
}

// Why the configuration file in use cannot be read, or null. The program then runs with the defaults, and
// the page must say that a save replaces the file.
Json config_file_problem(const Application& app)
{
    try {
        // What counts is whether this throws: the text of the error becomes the page's value, and
        // a readable file gives JSON null.
        require_readable_config_file(app);
        return nullptr;
    } catch (const std::exception& error) {
        return error.what();
    }
}

} // namespace

web::Response settings(Application& app, web::Request& request)
{
    const auto running = app.config.current();
    // A section that is no object is shown as an empty mapping. Of the mail password the page
    // variables below carry just whether there is one.
    const Json& sources = running->section("DATA_SOURCES");
    return render_page(app, request, "admin/settings.html",
                       {{"active_tab", "admin"},
                        {"data_source_schemas", app.data_sources.get_settings_schemas()},
                        {"data_source_config", hide_secrets(sources.is_object() ? sources : Json::object())},
                        {"data_source_status", app.data_sources.get_status()},
                        {"data_source_folder_problems", app.data_sources.get_folder_problems()},
                        {"available_source_types", app.data_sources.get_available_source_types()},
                        {"mail_password_set", !running->mail_password().empty()},
                        {"config_file", os::utf8_of(app.config.json_path())},
                        {"config_file_problem", config_file_problem(app)}});
}

web::Response save_settings(Application& app, web::Request& request)
{
    // While the server stops, a save whose answer may not reach the page is not made.
    if (!request.promise_answer())
        throw web::HttpError(503);
    // The refusal has its own handler ahead of the general one: it is an expected answer to the
    // form, so it is shown as it stands and not logged as an error.
    try {
        save_all_settings(app, request);
    } catch (const SecretDestinationChanged& refusal) {
        request.flash(refusal.what(), "error");
    } catch (const std::exception& error) {
        logging::error("Fehler beim Speichern der Settings: {}", error.what());
        request.flash(fmt::format("Fehler beim Speichern: {}", error.what()), "error");
    }
    // Reached after a success and after a caught failure alike. The page then shows the running
    // configuration, so values typed into a refused form are not kept.
    return web::redirect(request.url_for("admin.settings"));
}

web::Response test_mail(Application& app, web::Request& request)
{
    const Json body = web::json_body(request);
    if (!body.is_object())
        throw ValueError("Der Mail-Test erwartet ein JSON-Objekt.");
    // Only the address comes from the body. Server and account are the mail service's own, so
    // values typed into the page but not yet saved are not what is tested.
    const Json& email = text::field(body, "email");
    if (!text::truthy(email))
        return web::json_response({{"success", false}, {"message", "Keine Zieladresse angegeben"}}, 400);
    try {
        // A failed delivery is answered as JSON with its reason, whereas a body that is no object
        // leaves this function as an exception.
        app.mail_service.send_mail(text::to_text(email), "Tavrinox Mail-Test",
                                   "Der Mailversand funktioniert erfolgreich.");
    } catch (const std::exception& error) {
        return web::json_response({{"success", false}, {"message", error.what()}}, 500);
    }
    return web::json_response({{"success", true}, {"message", "Testmail erfolgreich versendet."}});
}

} // namespace tavrinox
