// The patient list and its search, the selected patient, the gallery, and the images of a patient with their
// thumbnails, viewer capabilities and metadata.
#pragma once

#include "blueprints/application.h"

namespace tavrinox {

web::RouteGroup patient_bp(Application& app);

// Selects the patient with the route's `patient_id` and opens the examination page. A patient that is not found
// leaves none selected, never the one before, and the start page says so.
web::Response open_recent_patient(Application& app, web::Request& request);

} // namespace tavrinox
