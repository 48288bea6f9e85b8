#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/text/json.h"

namespace tavrinox {

// A raster rendering of an image: its preview, or the best one of its original.
struct RasterView {
    bool available = false;
    std::optional<std::string> path{};
    std::vector<std::string> formats{"webp", "jpg", "png"}; // In order of preference.
    std::string recommended_format = "webp";
};

// The original as DICOM. The defaults describe an image that has none.
struct DicomView {
    bool available = false;
    std::optional<std::string> path{};
    std::string transport = "none"; // Or "original", "original_or_lossless", "remote_raw".
    std::optional<std::string> preferred_variant{};
    bool lossless_repack_available = false;
};

// How the viewer can show one image. Modes and levels are "preview", "raster_best" and "dicom".
struct ViewerCapabilities {
    std::string source{};
    std::optional<Json> remote_source{}; // Left out of the JSON form when unset, as is raster_best.
    RasterView preview{};
    std::optional<RasterView> raster_best{};
    DicomView dicom{};
    std::vector<std::string> viewer_modes{"preview"};
    std::string preferred_mode = "preview";
    std::vector<std::string> quality_levels{"preview"};
};

void to_json(Json& json, const ViewerCapabilities& capabilities);

// The paths that a question about `path` and `record` is about. Each may be empty.
struct ViewerPaths {
    std::string candidate; // `path`, else the record's `orig`, else its `path`.
    std::string preview; // The record's `path`, else the candidate.
    std::string original; // The record's `orig`, else the candidate.
};

ViewerPaths viewer_paths(const std::string& path, const Json& record);

// Whether the record's MIME type or extension, or the ending of `path`, says DICOM.
bool is_dicom_image(const std::string& path, const Json& record);

// A preview, and the stored file as DICOM when is_dicom_image() says so.
ViewerCapabilities default_viewer_capabilities(const std::string& source_key, const std::string& path,
                                               const Json& record);

} // namespace tavrinox
