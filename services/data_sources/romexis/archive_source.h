// What both roads to a Romexis archive answer alike. They list the same patient records, so a patient is found by
// GUID and for single sign-on among the listed ones, and an image's viewer capabilities follow from its reference
// alone. Thread-safe as far as the listing of the source that derives from it is.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/containers/lru_map.h"
#include "services/data_sources/source/base.h"

namespace tavrinox::romexis {

class RomexisArchiveSource : public BaseDataSource {
public:
    std::optional<Json> get_patient_by_guid(const std::string& guid) override;
    std::optional<Json> find_patient_for_sso(const Json& patid, const Json& firstname, const Json& lastname);

    Json get_viewer_capabilities(const std::string& path, const Json& record) override;
    // With the image_identity(); none while that is unknown.
    std::optional<std::string> get_thumbnail_cache_key(const std::string& path) const override;
    // The patient and the date and time of the recording, as this run of the program last listed it: a restored
    // archive can give the image id to another recording. Empty for an image not listed yet.
    std::string image_identity(const std::string& path) const override;

protected:
    using BaseDataSource::BaseDataSource;

    // Keeps what tells the listed recordings of a patient apart, for image_identity().
    void remember_recordings(const std::string& local_patient_id, const std::vector<Json>& recordings);
    // The key to keep a thumbnail fetched for `local_path` under; empty when it is not to be kept, because the
    // recording is not known yet.
    std::string thumbnail_key(const std::string& local_path) const;

private:
    mutable std::mutex identities_mutex_;
    // Image id to identity.
    mutable LruMap<std::string> identities_{100'000};
};

} // namespace tavrinox::romexis
