#include "services/data_sources/romexis/archive_source.h"

#include "services/data_sources/romexis/records.h"

namespace tavrinox::romexis {

std::optional<Json> RomexisArchiveSource::get_patient_by_guid(const std::string& guid)
{
    return find_listed_patient_by_guid(guid, "", 500);
}

std::optional<Json> RomexisArchiveSource::find_patient_for_sso(const Json& patid, const Json& firstname,
                                                               const Json& lastname)
{
    return sso_match(list_patients(sso_query(patid, firstname, lastname), 50), patid, firstname, lastname);
}

Json RomexisArchiveSource::get_viewer_capabilities(const std::string& path, const Json& record)
{
    return viewer_capabilities(key(), path, record);
}

std::optional<std::string> RomexisArchiveSource::get_thumbnail_cache_key(const std::string& path) const
{
    return standard_thumbnail_key(path);
}

} // namespace tavrinox::romexis
