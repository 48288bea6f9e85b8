// The import of new images for the selected patient.
#pragma once

#include "blueprints/application.h"

namespace tavrinox {

web::RouteGroup aufnahme_bp(Application& app);

} // namespace tavrinox
