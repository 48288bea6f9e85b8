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
// A number that is empty or only zeros is none. Rows of one number and birth date are one person only
// when their last names agree as well (comparable_name). When they do not, the rows of one last name
// keep the key, and each other last name is a person of its own, with the key
//
//   patientidbirthname:<number>:<birth date>:<last name>
//
// Browsers keep merged patients' ids, which encode the key, so its form must not change.

namespace tavrinox {

// Lower-case with umlauts written out, and reduced to a-z and 0-9.
std::string normalize_patient_text(std::string_view value);
// "01.02.1980" becomes "1980-02-01"; any other text is only trimmed.
std::string normalize_birthdate(std::string_view value);
// The same, and also for "19800201".
std::string normalize_birthdate_vdds(std::string_view value);

// The normalised card number, or nothing when the record has none: empty, blank or only zeros.
std::string patient_matching_number(const Json& patient);
// A number of a practice-management system in the same way.
std::string matching_number(std::string_view number);

// A name as persons are told apart: letter case, blanks, hyphens, punctuation and accents aside, with letters
// such as ä, ø, æ, ł and þ written out as ae, oe, ae, l and th. Any other letter, of any script, stays as it is.
std::string comparable_name(std::string_view name);

// The key of the row alone. Numbers are left out for a source whose MATCH_BY_PATIENT_ID is off. Rows of
// a "patientidbirth:" key may still be several persons: see split_by_last_name().
std::string make_patient_match_key(const SourceSet& sources, const Json& patient);
bool is_number_and_birth_key(std::string_view match_key);
// The key of the rows of a "patientidbirth:" key whose last name differs from that of the rows that keep it.
std::string make_split_match_key(std::string_view number_and_birth_key, std::string_view last_name);
// The "patientidbirth:" key that a split key came from, and its last name; nothing for another key.
std::optional<std::pair<std::string, std::string>> parse_split_match_key(std::string_view match_key);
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

// The `limit` persons with the newest recordings, newest first; ties keep the order of `rows`. Rows are
// grouped by make_patient_match_key() alone.
std::vector<PatientGroup> rank_patient_rows(const SourceSet& sources, std::vector<Json> rows, std::size_t limit);
// The same order for groups of any keys.
void rank_groups(std::vector<PatientGroup>& groups);

// The persons among the rows of one "patientidbirth:" key, in the order of their first rows. The rows
// whose last name is `keeper` keep the key.
std::vector<PatientGroup> split_by_last_name(const PatientGroup& group, const std::string& keeper);

// The group's first row with the registry's id, the members and their newest recording date.
Json merge_patient_rows(const SourceSet& sources, const PatientGroup& group);

} // namespace tavrinox
