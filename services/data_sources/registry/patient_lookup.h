// Finds a patient from what a practice-management system knows. It never guesses between two persons.
#pragma once

#include <optional>
#include <string>

#include "services/data_sources/registry/patient_directory.h"
#include "services/data_sources/registry/registry.h"

namespace tavrinox {

// The names and the birth date decide who matches. The number, which is often not the archive's,
// only chooses among those who do.
std::optional<Json> find_patient_for_sso(const PatientDirectory& directory, const ExternalIdentity& identity);

// Nothing when several patients of the source carry the value.
std::optional<Json> find_patient_by_external_id(BaseDataSource& source, const std::string& id_value,
                                                const std::string& id_field);

} // namespace tavrinox
