// The statements with which the source reads patients and their recordings. They are written once here so that
// the benchmark can send the very same ones on their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sql/select.h"

namespace tavrinox::orvanis {

// PatientId, Guid, LastName, FirstName, Birthday, CardId and the date of the last recording. With a search
// text every patient whose names or card number contain it; without one the `limit` most recent.
sql::Select patient_list_query(const std::string& search, int limit);
// The same columns, for every patient whose card number contains one of `card_numbers`.
sql::Select patients_of_card_numbers_query(const std::vector<std::string>& card_numbers);

// The columns of every query for single patients, in this order.
namespace patient_column {
enum : std::size_t { id, guid, card_id, first_name, last_name, birthday };
}

// Every patient, with the columns above; a caller adds its condition.
sql::Select patients_query();
sql::Select patient_query(std::int64_t patient_id);
// One row of the patients, whichever: the least that the searches read, for checking that the archive can.
sql::Select any_patient_query();

// CreationDate, ShortName, PreviewFilePath, MediaFile, MediaBaseId, AnatomicRegions, FileType, RootNode of the
// visible recordings with a German type name, newest first.
sql::Select recordings_query(std::int64_t patient_id);
sql::Select recordings_query_by_guid(const std::string& patient_guid);

} // namespace tavrinox::orvanis
