#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "blueprints/voice_server.h"
#include "core/config.h"
#include "core/decorators.h"
#include "core/extensions.h"
#include "core/models.h"
#include "platform/jinja/environment.h"
#include "platform/web/json_body.h"
#include "platform/web/router.h"
#include "services/data_sources/registry/registry.h"
#include "services/mail/service.h"

namespace tavrinox {

// What the build fixed in the program.
struct BuildData {
    // How the version control described the commit that was built.
    std::string_view version;
    // The page and mail templates by name, such as "admin/settings.html".
    std::map<std::string_view, std::string_view> templates;
};

// Where templates are looked up: a folder "templates" beside the program, when there is one at start, then the
// templates built into the program. The first that knows a name supplies it.
std::vector<jinja::Loader> template_loaders(const os::Path& program_folder, const BuildData& build);

// Adds names to the context of every template that is rendered.
using ContextProcessor = std::function<Json(web::Request&)>;

// The picture, within the static folder, that the thumbnail route shows for a recording that has none.
inline constexpr std::string_view placeholder_thumbnail = "images/na.png";

// Everything that request handlers work with. There is one per process, built by `create_app`.
// Every member is thread-safe once serving has begun, and may use those declared before it.
// The build data must outlive it.
struct Application {
    Application(ConfigStore& config_store, SourceTypes source_types, const BuildData& build);

    ConfigStore& config;
    const os::Path static_folder;
    const jinja::Environment templates;
    UserStore users;
    const LoginManager login_manager;
    DataSourceRegistry data_sources;
    const MailService mail_service;
    web::Router router;
    // Registered before serving begins.
    std::vector<ContextProcessor> context_processors;
    // The voice server's host, which the main program sets before serving when it has one.
    VoiceServerHost* voice_server = nullptr;

    // What every context processor adds, the later ones winning.
    Json template_context(web::Request& request) const;
};

// A handler that needs the application, in the form that a route takes.
inline web::Handler with(Application& app, web::Response (*handler)(Application&, web::Request&))
{
    return [&app, handler](web::Request& request) { return handler(app, request); };
}

inline web::Guard login_required(const Application& app)
{
    return login_required(app.login_manager);
}

inline web::Guard require_api_key(const Application& app)
{
    return require_api_key(app.users);
}

inline web::Guard admin_required(const Application& app)
{
    return role_required(app.login_manager, {std::string(ADMIN_ROLE)});
}

// The logged-in user of a request behind `login_required`.
const User& current_user(const Application& app, web::Request& request);

// Renders a page with what every page is given besides `variables`: current_user, session, active_patient (id,
// guid, name, cardid, geburtsdatum and image_path, all empty when no patient is selected), config,
// data_source_status, data_sources_available, url_for and get_flashed_messages, which takes the flashes.
// Throws what jinja::Environment::render throws.
std::string render_template(Application& app, web::Request& request, const std::string& name,
                            Json variables = Json::object());
// The same from a text that is not one of the named templates.
std::string render_template_text(Application& app, web::Request& request, const std::string& name,
                                 std::string_view source, Json variables = Json::object());

inline web::Response render_page(Application& app, web::Request& request, const std::string& name,
                                 Json variables = Json::object())
{
    return web::html_response(render_template(app, request, name, std::move(variables)));
}

// Throws unless the configuration file in use can be read and holds a JSON object. A save that rewrites one
// section of the file calls it first, so that it never replaces a missing or broken file from memory.
void require_readable_config_file(const Application& app);

} // namespace tavrinox
