// The viewer's interface to 3-D volumes, mounted at "/patient/api/volume". Every route needs a login.
#pragma once

#include "blueprints/application.h"
#include "platform/web/route_group.h"

namespace tavrinox {

web::RouteGroup volume_bp(Application& app);

// The image's metadata with `rows`, `cols` and `numFrames` as integers, taken from the first of their usual names
// that holds a value, and with `isVolume`, `supportedStreaming` and `sliceAxes` added where the source gave none.
// DataError when a count is no whole number.
Json normalize_volume_metadata(const Json& metadata);

} // namespace tavrinox
