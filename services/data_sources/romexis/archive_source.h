// What both roads to a Romexis archive answer alike. They list the same patient records, so a patient is found by
// GUID and for single sign-on among the listed ones, and an image's viewer capabilities and thumbnail key follow
// from its reference alone. Thread-safe as far as the listing of the source that derives from it is.
#pragma once

#include <optional>
#include <string>

#include "services/data_sources/source/base.h"

namespace tavrinox::romexis {

class RomexisArchiveSource : public BaseDataSource {
public:
    std::optional<Json> get_patient_by_guid(const std::string& guid) override;
    std::optional<Json> find_patient_for_sso(const Json& patid, const Json& firstname, const Json& lastname);

    Json get_viewer_capabilities(const std::string& path, const Json& record) override;
    std::optional<std::string> get_thumbnail_cache_key(const std::string& path) const override;

protected:
    using BaseDataSource::BaseDataSource;
};

} // namespace tavrinox::romexis
