/*
 * Builds the SELECT statements for patients and their recordings on the schema from
 * archive_schema(); nothing here opens a connection or runs a query. The shared builders fix the
 * tables, joins and column lists, and the other functions add a condition, an order or a page to
 * them. The code that runs the statements reads its rows by position, so a column moved here has
 * to move in patient_rows, patient_column or RecordingColumn as well.
 */
#include "services/data_sources/orvanis/queries.h"

#include <algorithm>

#include "services/data_sources/orvanis/models.h"

namespace tavrinox::orvanis {

namespace {

// With `by_guid` the filter may name a column of the joined patient; without it `column` must
// belong to MediaBase itself, as PatientId does. The condition on CultureCode is needed because a
// recording would otherwise come back once for each language in which its descriptor has a name.
sql::Select recordings(bool by_guid, std::string_view column, const sql::Value& value)
{
    sql::Select select(archive_schema(), "MediaBase");
    if (by_guid)
        select.join("patient");
    select.join("descriptor")
        .join("descriptor.localizations")
        .columns({"CreationDate", "localizations.ShortName", "PreviewFilePath", "MediaFile", "MediaBaseId",
                  "AnatomicRegions", "FileType", "RootNode"})
        .where(column, value)
        .where("localizations.CultureCode", "de")
        .where("IsDeleted", false)
        .where("IsHidden", false)
        .order_by_descending("CreationDate");
    return select;
}

enum class LastDate { joined, row_by_row };

sql::Select patient_list(LastDate last_date = LastDate::joined)
{
    sql::Select select(archive_schema(), "Patient");
    if (last_date == LastDate::joined)
        select.join_maximum("media", "CreationDate", "last_date");
    else
        select.column_maximum("media", "CreationDate", "last_date");
    select.columns({"PatientId", "Guid", "LastName", "FirstName", "Birthday", "CardId", "last_date"});
    return select;
}

} // namespace

sql::Select patient_list_query(const std::string& search, int limit)
{
    sql::Select select = patient_list();
    // A search sets neither an order nor a page, so `limit` counts only without one. A negative
    // limit is raised to 0 before it reaches page().
    if (!search.empty())
        select.where_any({"LastName", "FirstName", "CardId"}, sql::Select::Match::like, "%" + search + "%");
    else
        select.order_by_descending("last_date").page(0, std::max(limit, 0));
    return select;
}

sql::Select patients_of_card_numbers_query(const std::vector<std::string>& card_numbers)
{
    std::vector<std::string> patterns;
    patterns.reserve(card_numbers.size());
    for (const std::string& number : card_numbers)
        patterns.push_back("%" + number + "%");
    // Few rows pass, so each asks for its own newest recording.
    sql::Select select = patient_list(LastDate::row_by_row);
    select.where_like_any("CardId", patterns);
    return select;
}

sql::Select patients_query()
{
    sql::Select select(archive_schema(), "Patient");
    select.columns({"PatientId", "Guid", "CardId", "FirstName", "LastName", "Birthday"});
    return select;
}

sql::Select any_patient_query()
{
    sql::Select select = patients_query();
    select.page(0, 1);
    return select;
}

sql::Select patient_query(std::int64_t patient_id)
{
    sql::Select select = patients_query();
    select.where("PatientId", patient_id);
    return select;
}

sql::Select recordings_query(std::int64_t patient_id)
{
    return recordings(false, "PatientId", patient_id);
}

sql::Select recordings_query_by_guid(const std::string& patient_guid)
{
    return recordings(true, "patient.Guid", patient_guid);
}

} // namespace tavrinox::orvanis
