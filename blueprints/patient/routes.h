// The patient list and its search, the selected patient, the gallery, and the images of a patient with their
// thumbnails, viewer capabilities and metadata.
#pragma once

#include "blueprints/application.h"

namespace tavrinox {

web::RouteGroup patient_bp(Application& app);

} // namespace tavrinox
