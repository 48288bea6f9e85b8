/*
 * Works out from a path and an archive record how the viewer can show one image, and turns the
 * answer into JSON. default_viewer_capabilities() resolves the paths through viewer_paths(), asks
 * is_dicom_image() about the resulting candidate and adds the DICOM mode when it says yes.
 * to_json() is a separate step that writes such a value, whoever filled it in. The functions share
 * no state.
 */
#include "services/data_sources/source/viewer_capabilities.h"

#include "platform/text/strings.h"
#include "services/data_sources/source/records.h"

namespace tavrinox {

namespace {

// An unset text becomes a JSON null, so the key stays in the object, unlike remote_source and
// raster_best, whose keys to_json() leaves out.
Json text_or_null(const std::optional<std::string>& value)
{
    return value ? Json(*value) : Json();
}

Json raster_json(const RasterView& view)
{
    return {{"available", view.available},
            {"path", text_or_null(view.path)},
            {"is_raster", true},
            {"formats", view.formats},
            {"recommended_format", view.recommended_format}};
}

Json dicom_json(const DicomView& view)
{
    return {{"available", view.available},
            {"path", text_or_null(view.path)},
            {"transport", view.transport},
            {"preferred_variant", text_or_null(view.preferred_variant)},
            {"lossless_repack_available", view.lossless_repack_available}};
}

} // namespace

void to_json(Json& json, const ViewerCapabilities& capabilities)
{
    json = Json::object();
    json["source"] = capabilities.source;
    if (capabilities.remote_source)
        json["remote_source"] = *capabilities.remote_source;
    json["preview"] = raster_json(capabilities.preview);
    if (capabilities.raster_best)
        json["raster_best"] = raster_json(*capabilities.raster_best);
    json["dicom"] = dicom_json(capabilities.dicom);
    json["viewer_modes"] = capabilities.viewer_modes;
    json["preferred_mode"] = capabilities.preferred_mode;
    json["quality_levels"] = capabilities.quality_levels;
}

ViewerPaths viewer_paths(const std::string& path, const Json& record)
{
    // With an empty `path` and a record of orig "a.dcm" and path "a.webp", the candidate and the
    // original are "a.dcm" and the preview is "a.webp". With `path` "b.tif" and neither field in
    // the record, all three are "b.tif".
    const std::string candidate = path.empty() ? first_record_text(record, {"orig", "path"}) : path;
    const auto field_or_candidate = [&](std::string_view key) {
        const std::string value = record_text(record, key);
        return value.empty() ? candidate : value;
    };
    return {.candidate = candidate, .preview = field_or_candidate("path"), .original = field_or_candidate("orig")};
}

bool is_dicom_image(const std::string& path, const Json& record)
{
    // Lowercased once for both endings, so "SCAN.DCM" counts too. One matching sign is enough.
    const std::string lower_path = text::lower(path);
    return text::lower(first_record_text(record, {"mime_type", "mimetype"})) == "application/dicom"
        || text::lower(first_record_text(record, {"file_ext", "file_type"})) == "dcm" || lower_path.ends_with(".dcm")
        || lower_path.ends_with(".dicom");
}

ViewerCapabilities default_viewer_capabilities(const std::string& source_key, const std::string& path,
                                               const Json& record)
{
    const ViewerPaths paths = viewer_paths(path, record);
    ViewerCapabilities capabilities{
        .source = source_key,
        .preview = {.available = !paths.preview.empty(), .path = paths.preview},
        .dicom = {.transport = "original", .preferred_variant = "original"},
    };
    if (is_dicom_image(paths.candidate, record)) {
        capabilities.dicom.available = !paths.original.empty();
        capabilities.dicom.path = paths.original;
        // Appended behind the default "preview", which also stays the preferred mode.
        capabilities.viewer_modes.emplace_back("dicom");
        capabilities.quality_levels.emplace_back("dicom");
    }
    return capabilities;
}

} // namespace tavrinox
