// Logging in and out, the password reset by a mailed one-time link, the change of one's own password, and the
// hand-off from practice software.
#pragma once

#include "blueprints/application.h"

namespace tavrinox {

web::RouteGroup auth_bp(Application& app);

} // namespace tavrinox
