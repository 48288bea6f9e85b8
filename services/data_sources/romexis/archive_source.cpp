/*
 * Finds patients among the rows that the derived source lists, and keeps a bounded map from image
 * id to the identity of its recording. remember_recordings() fills the map, image_identity() reads
 * it and thumbnail_key() appends the result to the standard key. Until an image has been listed
 * there is no identity and therefore no thumbnail key.
 */
#include "services/data_sources/romexis/archive_source.h"

#include "platform/text/json.h"
#include "platform/text/strings.h"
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
    std::string key = thumbnail_key(path);
    return key.empty() ? std::nullopt : std::optional(std::move(key));
}

std::string RomexisArchiveSource::thumbnail_key(const std::string& local_path) const
{
    const std::string identity = image_identity(local_path);
    return identity.empty() ? std::string() : standard_thumbnail_key(local_path) + ":" + identity;
}

std::string RomexisArchiveSource::image_identity(const std::string& path) const
{
    const std::string local = parse_image_ref(path);
    // Only the part behind the first colon is looked up, so "thumbnail:12" and "fullimage:12"
    // share the identity of image "12".
    const auto colon = local.find(':');
    if (colon == std::string::npos)
        return {};
    const std::scoped_lock lock(identities_mutex_);
    const std::string* identity = identities_.find(std::string_view(local).substr(colon + 1));
    // The text is copied while the lock is held, because the pointer leads into the map.
    return identity ? *identity : std::string();
}

void RomexisArchiveSource::remember_recordings(const std::string& local_patient_id, const std::vector<Json>& recordings)
{
    const std::scoped_lock lock(identities_mutex_);
    for (const Json& recording : recordings) {
        const std::string id = text::to_text(text::field(recording, "source_id"));
        if (id.empty())
            continue;
        // A later listing overwrites the entry. If the id now has another patient, date or time,
        // the thumbnail key changes with it and the old thumbnail is no longer found.
        identities_[id] = text::dump_json(
            {local_patient_id, text::field(recording, "datum"), text::field(recording, "aufnahmezeit")});
    }
}

} // namespace tavrinox::romexis
