// Decides which archive receives a new image, and under which of its own patients.
#pragma once

#include <string>
#include <vector>

#include "services/data_sources/registry/patient_directory.h"
#include "services/data_sources/registry/registry.h"

namespace tavrinox {

std::vector<WriteTarget> get_writable_patient_sources(const PatientDirectory& directory, const std::string& patient_id);

// The member id under which an image for the patient would be filed.
std::string resolve_write_target_for_patient(const PatientDirectory& directory, const std::string& patient_id,
                                             const std::string& requested_source);

// See DataSourceRegistry::store_image_for_patient().
Json store_image_for_patient(const PatientDirectory& directory, const std::string& patient_id,
                             const UploadedImage& image, Json metadata, const std::string& requested_source,
                             const std::string& shown_name);

} // namespace tavrinox
