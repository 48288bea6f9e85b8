// The peer's images, delivered in the configured format, and how the viewer can show them.
#include <utility>

#include "core/const.h"
#include "platform/text/strings.h"
#include "services/data_sources/remote_proxy/requests.h"
#include "services/data_sources/remote_proxy/source.h"

namespace tavrinox::remote_proxy {

namespace {

// Judged by text::truthy() rather than by JSON type, so a peer may send its flags in other types
// than true and false.
bool is_true(const Json& record, std::string_view key)
{
    return text::truthy(text::field(record, key));
}

} // namespace

// The two colons belong to the comparison, so a key that merely begins another key does not claim
// its paths: with the key "remote", the path "remote2::a" is refused and "remote::a" accepted.
bool RemoteProxySource::can_handle_path(const std::string& path) const
{
    return path.starts_with(key() + "::");
}

std::optional<std::string> RemoteProxySource::get_thumbnail_cache_key(const std::string& path) const
{
    return standard_thumbnail_key(path);
}

ImageResult RemoteProxySource::get_thumbnail_stream(const std::string& path)
{
    // The state is taken once and held for the whole call. A configure() that runs meanwhile
    // publishes another state and changes neither the settings nor the client used here.
    const auto current = state();
    ImageResult result =
        image_answer(get_file(*current, "/api/thumbnail", {{"path", path}}, DATA_SOURCE_THUMBNAIL_MAX_BYTES), path,
                     "image/jpeg", {});
    // Reached only when image_answer() did not throw, so an error answer is never marked as
    // cacheable. The key is built as in get_thumbnail_cache_key(); the two must stay alike, or a
    // stored thumbnail is not found again.
    result.cacheable = true;
    result.cache_key = standard_thumbnail_key(path);
    return result;
}

ImageResult RemoteProxySource::get_image_stream(const std::string& path, const RequestedFormat& /*format*/)
{
    // The peer converts to the configured format; the routes convert further if asked.
    const auto current = state();
    const Settings& settings = current->settings;
    net::SpooledResponse answer = get_file(*current, "/api/image",
                                           {{"format", settings.image_format},
                                            {"path", path},
                                            {"quality", std::to_string(settings.jpeg_quality)},
                                            {"max_width", std::to_string(settings.max_width)},
                                            {"max_height", std::to_string(settings.max_height)}},
                                           DATA_SOURCE_FILE_MAX_BYTES);
    // Must come before the bytes are looked at: the body of an error answer would otherwise be
    // delivered as an image of the configured format.
    raise_for_remote_response(answer.response, path);
    // Twelve bytes suffice even for WebP, whose mark "WEBP" stands in bytes 8 to 11, after "RIFF"
    // and the size. A PNG that comes although "webp" was asked for is delivered as image/png and
    // named remote_proxy_image.png.
    const Delivered type = delivered(answer.content.read(12), settings.image_format);
    return {.stream = std::move(answer.content),
            .mimetype = type.mimetype,
            .filename = "remote_proxy_image." + type.extension};
}

ImageResult RemoteProxySource::get_original_dicom_stream(const std::string& path, DicomVariant variant)
{
    const auto current = state();
    // Here the type is the one that the peer declares, application/dicom when it declares none;
    // the bytes are not examined as they are in get_image_stream().
    ImageResult result =
        image_answer(get_file(*current, "/api/dicom/raw", {{"path", path}, {"variant", variant_word(variant)}},
                              DATA_SOURCE_FILE_MAX_BYTES),
                     path, "application/dicom", "original.dcm");
    result.cacheable = true;
    return result;
}

Json RemoteProxySource::get_metadata(const std::string& path)
{
    const auto current = state();
    const Json payload = {{"path", path}};
    if (auto cached = current->cache->get("metadata", payload))
        return std::move(*cached);
    Json metadata = get_json(*current, "/api/metadata", {{"path", path}});
    // Failures have thrown before this line, so they are not remembered. When a reload publishes a
    // new state during the request, the answer goes to the old state's cache and cannot mix with
    // answers under the new configuration.
    current->cache->set("metadata", payload, metadata);
    return metadata;
}

Json RemoteProxySource::get_viewer_capabilities(const std::string& path, const Json& given_record)
{
    const Json record = object_or_empty(given_record);
    // A record's paths are ours already, and so is the path when it is one of them, as it is when the record's
    // capabilities are filled in; a path from the registry alone is the peer's.
    const std::string preview = record_text(record, "path");
    const std::string original = first_record_text(record, {"original_dicom_path", "orig"});
    const bool given_is_ours = path == preview || path == record_text(record, "orig");
    const std::string own_path = path.empty() || given_is_ours ? path : make_image_ref(path);
    // Each of the two paths stands in for the other when it is missing. With an empty path and a
    // record that has only original_dicom_path "k::b", own_path stays empty and both original_path
    // and preview_path become "k::b".
    const std::string original_path = original.empty() ? own_path : original;
    const std::string given_preview = preview.empty() ? own_path : preview;
    const std::string preview_path = given_preview.empty() ? original_path : given_preview;

    const std::string mime =
        text::lower(first_record_text(record, {"original_mime_type", "remote_mime_type", "mime_type"}));
    const std::string extension =
        text::lower(first_record_text(record, {"original_file_ext", "remote_file_ext", "file_ext"}));
    const std::string candidate = text::lower(original_path);
    const bool dicom_ending = candidate.ends_with(".dcm") || candidate.ends_with(".dicom");
    // Wider than is_dicom_original below: a flag or the declared type of the original is enough
    // here. A record with original_dicom_available, the path "k::17" and the mime_type
    // "image/webp" offers the DICOM view, but no raster_best.
    const bool available = is_true(record, "original_dicom_available") || mime == "application/dicom"
        || extension == "dcm" || dicom_ending;
    // Looks at the record's own mime_type and file_ext, which prefix_record() has set to the
    // delivered image format; for such records the ending of the original's path decides.
    const bool is_dicom_original = dicom_ending || text::lower(record_text(record, "mime_type")) == "application/dicom"
        || text::lower(record_text(record, "file_ext")) == "dcm";
    const bool lossless = is_true(record, "lossless_repack_available") || is_true(record, "dicom_lossless_available")
        || is_true(text::field(text::field(record, "viewer_capabilities"), "dicom"), "lossless_repack_available");

    const std::string format = state()->settings.image_format;
    ViewerCapabilities capabilities{
        .source = key(),
        .remote_source = text::field(record, "remote_source"),
        .preview = {.available = true,
                    .path = preview_path,
                    .formats = {format, "jpg", "png", "webp"},
                    .recommended_format = format},
        .raster_best = RasterView{.available = is_dicom_original && !original_path.empty()},
        .dicom = {.available = available,
                  .transport = "remote_raw",
                  .preferred_variant = lossless ? "lossless" : "original",
                  .lossless_repack_available = lossless},
    };
    // raster_best was given a RasterView above in either case, so it can be dereferenced here; its
    // path is set only for a DICOM original.
    if (is_dicom_original)
        capabilities.raster_best->path = original_path;
    // Without a DICOM original the modes and quality levels keep the defaults of
    // ViewerCapabilities.
    if (available) {
        capabilities.dicom.path = original_path;
        capabilities.viewer_modes = {"preview", "dicom"};
        capabilities.quality_levels = {"preview", "raster_best", "dicom"};
    }
    return capabilities;
}

} // namespace tavrinox::remote_proxy
