// The landing page after login, and the way back to a recently opened patient.
#pragma once

#include "blueprints/application.h"

namespace tavrinox {

web::RouteGroup start_bp(Application& app);

} // namespace tavrinox
