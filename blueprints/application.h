#pragma once

#include <string>

#include "core/config.h"
#include "core/decorators.h"
#include "core/extensions.h"
#include "core/models.h"
#include "platform/web/router.h"
#include "services/data_sources/registry.h"

namespace tavrinox {

// Everything that request handlers work with. There is one per process, built by `create_app`.
// Every member is thread-safe once serving has begun, and may use those declared before it.
struct Application {
    Application(ConfigStore& config_store, SourceTypes source_types);

    ConfigStore& config;
    const os::Path static_folder;
    UserStore users;
    const LoginManager login_manager;
    DataSourceRegistry data_sources;
    web::Router router;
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
