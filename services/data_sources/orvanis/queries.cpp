#include "services/data_sources/orvanis/queries.h"

#include <algorithm>

#include "services/data_sources/orvanis/models.h"

namespace tavrinox::orvanis {

namespace {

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

} // namespace

sql::Select patient_list_query(const std::string& search, int limit)
{
    sql::Select select(archive_schema(), "Patient");
    select.join_maximum("media", "CreationDate", "last_date")
        .columns({"PatientId", "Guid", "LastName", "FirstName", "Birthday", "CardId", "last_date"});
    if (!search.empty())
        select.where_any({"LastName", "FirstName", "CardId"}, sql::Select::Match::like, "%" + search + "%");
    else
        select.order_by_descending("last_date").page(0, std::max(limit, 0));
    return select;
}

sql::Select patients_query()
{
    sql::Select select(archive_schema(), "Patient");
    select.columns({"PatientId", "Guid", "CardId", "FirstName", "LastName", "Birthday"});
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
