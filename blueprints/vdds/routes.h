// The media interface for practice-management systems, behind an API key.
#pragma once

#include "blueprints/application.h"

namespace tavrinox {

web::RouteGroup vdds_bp(Application& app);

} // namespace tavrinox
