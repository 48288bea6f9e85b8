#pragma once

#include <string>

#include "services/data_sources/registry/source_set.h"

// How a patient is named to the archive of another practice, which files what it receives by the Patient ID alone
// and knows none of the ids that this program hands out.

namespace tavrinox {

// The patient's card number as their archive spells it, where every record that the archives hold under that number
// is one of the patient's own (`source_patients` of a merged record, else the record itself). Otherwise (no number,
// a number that another person carries too, or an archive that could not be asked) a text of the person alone: the
// number, when there is one, and a digest of number, birth date and names, which no settings change. Both are valid
// DICOM Patient IDs of at most 64 characters, and never contain ids of this program.
// Asks every archive; one that is away, late or fails counts as holding the number.
std::string receiver_patient_id(const SourceSet& sources, const Json& patient);

} // namespace tavrinox
