// The administrator's pages and calls: accounts and their API keys, settings, data sources and mail.
#pragma once

#include "blueprints/application.h"

namespace tavrinox {

web::RouteGroup admin_bp(Application& app);

} // namespace tavrinox
