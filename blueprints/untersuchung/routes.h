// The examination page, in which the viewer scripts show the selected patient's images.
#pragma once

#include "blueprints/application.h"

namespace tavrinox {

web::RouteGroup untersuchung_bp(Application& app);

} // namespace tavrinox
