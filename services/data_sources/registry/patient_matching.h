#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/data_sources/registry/source_set.h"

// Decides which rows of several archives are one person. Rows belong together when they have the
// same match key, which is the first of these whose parts are all known:
//
//   patientidbirth:<number>:<birth date>
//   patientidname:<number>:<last name>:<first name>
//   namebirth:<last name>:<first name>:<birth date>
//   source:<source key>:<local id>
//
// Browsers keep merged patients' ids, which encode the key, so its form must not change.

namespace tavrinox {

// Lower-case with umlauts written out, and reduced to a-z and 0-9.
std::string normalize_patient_text(std::string_view value);
// "01.02.1980" becomes "1980-02-01"; any other text is only trimmed.
std::string normalize_birthdate(std::string_view value);
// The same, and also for "19800201".
std::string normalize_birthdate_vdds(std::string_view value);

// Numbers are left out for a source whose MATCH_BY_PATIENT_ID is off.
std::string make_patient_match_key(const SourceSet& sources, const Json& patient);
// The normalised number or last name that a key begins with; empty for a "source:" key.
std::string query_from_match_key(std::string_view match_key);
// The patient that a "source:" key names, as "<source key>:<local id>"; empty for other keys.
std::string global_id_from_match_key(std::string_view match_key);

bool is_registry_patient_id(std::string_view patient_id);
std::string make_registry_patient_id(std::string_view match_key);
std::optional<std::string> decode_registry_patient_id(std::string_view patient_id);

// The rows of one person, in the order in which they came.
struct PatientGroup {
    std::string match_key;
    std::vector<Json> rows;
};

// The `limit` persons with the newest recordings, newest first; ties keep the order of `rows`.
std::vector<PatientGroup> rank_patient_rows(const SourceSet& sources, std::vector<Json> rows, std::size_t limit);

// The group's first row with the registry's id, the members and their newest recording date.
Json merge_patient_rows(const SourceSet& sources, const PatientGroup& group);

} // namespace tavrinox
