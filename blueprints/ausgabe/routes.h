// The export of the selected patient's images as ZIP files, by download or by mail.
#pragma once

#include "blueprints/application.h"

namespace tavrinox {

web::RouteGroup ausgabe_bp(Application& app);

} // namespace tavrinox
