/*
 * Builds the application's shared parts from the configuration and renders its pages. Both ways of
 * rendering get their variables and functions from `page_context`, which joins the values of the
 * context processors, the user, the session, the selected patient, a reduced configuration and the
 * page's own variables.
 */
#include "blueprints/application.h"

#include <algorithm>
#include <stdexcept>

#include "platform/os/files.h"
#include "services/patient_session/patient_session.h"

namespace tavrinox {
namespace {

Json user_for_pages(const User* user)
{
    // A visitor without a login gets empty texts, so templates can read these fields without
    // testing the user for null first.
    if (!user)
        return {{"is_authenticated", false}, {"username", ""}, {"display_name", ""}, {"role", ""}, {"api_key", ""}};
    const auto optional = [](const std::optional<std::string>& value) { return value ? Json(*value) : Json(); };
    return {{"is_authenticated", true},          {"id", user->id},
            {"username", user->username},        {"display_name", optional(user->display_name)},
            {"email", optional(user->email)},    {"role", user->role},
            {"api_key", optional(user->api_key)}};
}

// The configuration without the session-signing key, the mail password and the archives' settings with their
// passwords, which no page reads from here.
Json config_for_pages(const Application& app)
{
    // A copy, so the erasures below do not touch the running configuration.
    Json config = app.config.current()->data;
    config.erase("DATA_SOURCES");
    // Looking up a missing section in this mutable copy adds it as null, which the test for an
    // object then passes over.
    if (config["APP"].is_object())
        config["APP"].erase("SECRET_KEY");
    if (config["MAIL"].is_object())
        config["MAIL"].erase("PASSWORD");
    // Runtime values come last and replace configuration entries of the same name.
    for (const auto& [name, value] : app.config.current()->runtime.items())
        config[name] = value;
    return config;
}

// The selected patient as pages show it; every text is empty when none is selected, and when the patient was chosen
// before a save re-pointed one of their archives.
Json active_patient_for_pages(const Application& app, const web::Session& session)
{
    ActivePatient patient = read_active_patient(session).value_or(ActivePatient{});
    if (!app.data_sources.is_current(patient.id))
        patient = ActivePatient{};
    return {{"id", patient.id},
            {"guid", patient.guid},
            {"name", patient.name},
            {"cardid", patient.cardid},
            {"geburtsdatum", patient.geburtsdatum},
            {"image_path", patient.image_path}};
}

jinja::Context page_context(Application& app, web::Request& request, Json variables)
{
    jinja::Context context;
    context.variables = app.template_context(request);
    const User* user = app.login_manager.current_user(request);
    // A page without a login names no patient, and the selection of a login that has ended goes with it.
    if (!user)
        clear_active_patient(request.session());
    context.variables["current_user"] = user_for_pages(user);
    // Read after the selection of an ended login was cleared above, so the page does not find that
    // patient here either.
    context.variables["session"] = request.session().data();
    context.variables["active_patient"] = active_patient_for_pages(app, request.session());
    context.variables["config"] = config_for_pages(app);
    // The page's own variables come last and win over the shared ones: a page that passes `config`
    // hides the one set above.
    for (auto& [name, value] : variables.items())
        context.variables[name] = std::move(value);

    // Both functions hold a reference to the request, so the context must be used up while the
    // request still exists. The keywords become the values for the address; a call without a
    // positional argument throws at `at(0)`.
    context.functions["url_for"] = [&request](const Json& positional, const Json& keywords) -> Json {
        web::Fields values;
        for (const auto& [name, value] : keywords.items())
            values.add(name, text::to_text(value));
        return request.url_for(text::to_text(positional.at(0)), values);
    };
    // Messages are taken from the session when a template calls this, not when the context is
    // built, so a page that does not show them leaves them for a later one.
    context.functions["get_flashed_messages"] = [&request](const Json&, const Json&) -> Json {
        Json messages = Json::array();
        for (auto& flash : request.session().take_flashes())
            messages.push_back({std::move(flash.category), std::move(flash.text)});
        return messages;
    };
    return context;
}

} // namespace

std::vector<jinja::Loader> template_loaders(const os::Path& program_folder, const BuildData& build)
{
    std::vector<jinja::Loader> loaders;
    // Checked once, when the list is built. The folder's loader stands ahead of the one for the
    // built-in templates.
    if (const os::Path folder = program_folder / "templates"; std::filesystem::is_directory(folder))
        loaders.push_back(jinja::directory_loader(folder));
    loaders.push_back(jinja::map_loader(build.templates));
    return loaders;
}

// The shift turns the cache size from MB into bytes: 256 becomes 268435456. The cast comes first
// because 4096 shifted by 20 no longer fits into 32 bits. The two shares of the threads are at
// least 1: 16 threads give 4 and 8, while 2 give 1 and 1. The router gets the secret key through
// `this` when it asks, so it follows a changed configuration, and the object must stay at its
// address.
Application::Application(ConfigStore& config_store, SourceTypes source_types, const BuildData& build)
    : config(config_store)
    , static_folder(paths().PROJECT_ROOT / "static")
    , templates(template_loaders(paths().PROJECT_ROOT, build))
    , users(paths().ORVANIS_4_WEB_DIR / "users.db")
    , login_manager(config, users)
    , data_sources(std::move(source_types), config.current()->section("DATA_SOURCES"), paths().DATA_SOURCE_CACHE_DIR,
                   std::uint64_t(config.current()->server().thumbnail_cache_mb) << 20,
                   std::max(config.current()->server().threads / 4, 1),
                   std::max(config.current()->server().threads / 2, 1))
    , mail_service(config)
    , router([this] { return config.current()->secret_key(); })
{
}

Json Application::template_context(web::Request& request) const
{
    Json context = Json::object();
    // A later processor replaces an earlier one's value of the same name.
    for (const ContextProcessor& processor : context_processors)
        context.update(processor(request));
    return context;
}

const User& current_user(const Application& app, web::Request& request)
{
    const User* user = app.login_manager.current_user(request);
    // A missing login here is a mistake in the route's guards and not the visitor's, hence a
    // `logic_error` instead of an HTTP answer.
    if (!user)
        throw std::logic_error("current_user needs the guard login_required");
    return *user;
}

std::string render_template(Application& app, web::Request& request, const std::string& name, Json variables)
{
    return app.templates.render(name, page_context(app, request, std::move(variables)));
}

std::string render_template_text(Application& app, web::Request& request, const std::string& name,
                                 std::string_view source, Json variables)
{
    return app.templates.render_text(name, source, page_context(app, request, std::move(variables)));
}

void require_readable_config_file(const Application& app)
{
    // Reads the file anew instead of asking the running configuration, which holds the defaults
    // when the file could not be read.
    if (!text::parse_json(os::read_file(app.config.json_path())).is_object())
        throw ValueError("Die Konfigurationsdatei enthält kein JSON-Objekt");
}

} // namespace tavrinox
