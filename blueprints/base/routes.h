// The shell of the application: service worker, offline page, certificate, status, source icons, licences,
// findings and the practice information.
#pragma once

#include "blueprints/application.h"

namespace tavrinox {

web::RouteGroup base_bp(Application& app);

} // namespace tavrinox
