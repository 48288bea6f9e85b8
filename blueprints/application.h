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
#include "platform/web/router.h"
#include "services/data_sources/registry.h"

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

} // namespace tavrinox
