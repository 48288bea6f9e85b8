#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/data_sources/registry/source_set.h"

// Decides which rows of several archives are one person. Rows may belong together when they have the
// same match key, which is the first of these whose parts are all known:
//
//   patientidbirth:<number>:<birth date>
//   patientidname:<number>:<last name>:<first name>
//   namebirth:<last name>:<first name>:<birth date>
//   source:<source key>:<local id>
//
// A number that is empty or only zeros is none. The rows of one key are one person only when their last and
// first names agree as well (names_agree); an empty first name agrees with no other row. Each person has a key of
// its own that names the key of its rows and the person's names (make_person_match_key), or the one row of a
// person without a first name, and the registry's id of a patient encodes that key: so an id names a person
// whatever else the archives keep under the same number. It follows from the archives alone, so it is the same on
// every machine and after every start.
//
// Browsers and practice software keep patients' ids, so the form must not change. The ids of earlier forms, which
// named only a number and birth date or names without their marks, name nobody.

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

// A name as persons are told apart: letter case, blanks, hyphens and punctuation aside, with letters such as ä, ø,
// æ, ł and þ written out as ae, oe, ae, l and th, and each letter followed by its marks (decomposed). Any other
// letter, of any script, stays as it is.
std::string comparable_name(std::string_view name);
// Whether two comparable_name()s are one name as a practice spells it: letter by letter the same, and with the same
// marks, except that a Latin letter with its marks agrees with the letter without any (José and Jose, but not Hùng
// and Hưng). Every mark of another script counts, as it makes another letter (ダ and タ, ला and ल).
bool names_agree(std::string_view left, std::string_view right);

// The key of the row alone. Numbers are left out for a source whose MATCH_BY_PATIENT_ID is off. Rows of one key
// may still be several persons: see split_into_persons().
std::string make_patient_match_key(const SourceSet& sources, const Json& patient);
bool is_number_and_birth_key(std::string_view match_key);

// One person among the rows of a key that several persons share.
struct PersonKey {
    std::string match_key; // The key that the persons share.
    std::string last_name; // comparable_name() of the person's names.
    std::string first_name;
    // Of a person without a first name, who is that one row alone: "<source key>:<local id>".
    std::string row_id{};

    bool operator==(const PersonKey&) const = default;
    // The same key, with names that agree (names_agree()).
    bool is_same_person(const PersonKey& other) const;
    // Takes the fuller of both spellings of each name, of the same person, so that the key of a person does not
    // depend on which of its rows came first.
    void take_spelling_of(const PersonKey& other);
};
// The one form of a person's key, which the registry's id of the person encodes.
std::string make_person_match_key(const PersonKey& person);
// Nothing for a key of another form.
std::optional<PersonKey> parse_person_match_key(std::string_view match_key);
// The person that the row is, among the rows of `match_key`.
PersonKey person_of_row(const std::string& match_key, const Json& row);
// The key of the rows, for a person's key; the key itself otherwise.
std::string shared_match_key(std::string_view match_key);
// The normalised number or last name that a key, or the key of a person's rows, begins with; empty for a "source:"
// key.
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

// The persons among the rows of one key, in the order of their first rows, each with its make_person_match_key().
std::vector<PatientGroup> split_into_persons(const PatientGroup& group);

// The group's first row with the registry's id, the members and their newest recording date.
Json merge_patient_rows(const SourceSet& sources, const PatientGroup& group);

} // namespace tavrinox
