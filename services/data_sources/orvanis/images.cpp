// Image files of the share and of the import folder, and how the viewer can show them.
#include <algorithm>
#include <regex>

#include <fmt/core.h>

#include "core/images/dicom_rendering.h"
#include "core/images/image_format.h"
#include "platform/dicom/file.h"
#include "platform/dicom/pixels.h"
#include "platform/errors.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/image.h"
#include "platform/imaging/operations.h"
#include "platform/logging/logging.h"
#include "platform/os/file.h"
#include "platform/os/files.h"
#include "platform/os/inside.h"
#include "platform/text/strings.h"
#include "platform/text/windows_path.h"
#include "services/data_sources/orvanis/source.h"

namespace tavrinox::orvanis {

namespace {

constexpr std::string_view pending_prefix = "PENDING_IMPORT::";
constexpr std::size_t thumbnail_side = 512;
constexpr int thumbnail_quality = 85;

bool is_placeholder(std::string_view path)
{
    return path == "NA" || path == "GENERATE_LATER";
}

bool is_pending_import_path(std::string_view path)
{
    return path.starts_with(pending_prefix);
}

bool ends_with_any(std::string_view path, const std::vector<std::string_view>& extensions)
{
    const std::string lower = text::lower(path);
    return std::ranges::any_of(extensions, [&](std::string_view ending) { return lower.ends_with(ending); });
}

bool is_nonempty(const Json& record, std::string_view key)
{
    const Json& value = text::field(record, key);
    return !value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty());
}

std::string text_of(const Json& record, std::string_view key)
{
    return is_nonempty(record, key) ? text::to_text(text::field(record, key)) : std::string{};
}

// The path normalised. Only a patient folder of the share may be named, which refuses drives, shares and climbing out.
std::string inside_patient_folder(const std::string& path)
{
    static const std::regex patient_folder{"P_[0-9]+"};
    std::string normalized = text::windows_path::normalize(path);
    const std::string first = text::split(normalized, "\\").front();
    if (text::windows_path::is_anchored(path) || !std::regex_match(first, patient_folder))
        throw PermissionError("Ungültige Verzeichnisstruktur");
    return normalized;
}

} // namespace

bool OrvanisSource::can_handle_path(const std::string& path) const
{
    return path.starts_with("P_") || is_placeholder(path);
}

OrvanisSource::LocalFile OrvanisSource::open_local_file(const std::string& path,
                                                        const std::vector<std::string_view>& allowed_extensions) const
{
    return open_local_file(*state(), path, allowed_extensions);
}

OrvanisSource::LocalFile OrvanisSource::open_local_file(const State& state, const std::string& path,
                                                        const std::vector<std::string_view>& allowed_extensions) const
{
    if (is_pending_import_path(path))
        return open_pending_import(state, path);
    if (path.empty())
        throw NotFoundError("Pfad fehlt");
    if (is_placeholder(path))
        throw NotFoundError(path);
    if (!ends_with_any(path, allowed_extensions))
        throw PermissionError("Ungültiger Dateityp");

    const std::string normalized = inside_patient_folder(path);
    const auto share = folder_setting(state, "BASE_PATH");
    const std::string refusal = "Pfad außerhalb des Basisverzeichnisses";
    const auto full_path = os::resolve_inside(share, normalized, refusal);
    return {full_path, os::Blob(os::open_inside(share, full_path, refusal))};
}

OrvanisSource::LocalFile OrvanisSource::open_pending_import(const State& state, const std::string& path) const
{
    const std::string relative = path.substr(pending_prefix.size());
    const auto import_folder = folder_setting(state, "IMPORT_PATH");
    const std::string refusal = "Pending-Pfad außerhalb des Importverzeichnisses";
    const auto full_path = os::resolve_inside(import_folder, relative, refusal);
    if (!text::lower(os::utf8_of(full_path)).ends_with(".dcm"))
        throw PermissionError("Ungültiger Pending-Dateityp");
    return {full_path, os::Blob(os::open_inside(import_folder, full_path, refusal))};
}

ImageResult OrvanisSource::get_image_stream(const std::string& path, const RequestedFormat& /*format*/)
{
    return image_stream(*state(), path);
}

ImageResult OrvanisSource::image_stream(const State& state, const std::string& path) const
{
    LocalFile file = open_local_file(state, path, {".dcm", ".tif", ".tiff", ".jpg", ".jpeg", ".png"});
    return stream_result(std::move(file.content), record_file_metadata(path).first, os::utf8_of(file.path.filename()));
}

ImageResult OrvanisSource::get_thumbnail_stream(const std::string& path)
{
    const auto state = this->state();
    if (!is_pending_import_path(path)) {
        return stream_result(open_local_file(*state, path, {".jpg"}).content, "image/jpeg", "");
    }

    const os::Blob content = open_pending_import(*state, path).content;
    const dicom::File file = dicom::File::read(content);
    imaging::Image preview = reading_data([&] { return imaging::to_grey(stretch_stored_values(file)); });
    preview = imaging::thumbnail(std::move(preview), thumbnail_side, thumbnail_side);

    ImageResult result = bytes_result(imaging::encode_jpeg(preview, thumbnail_quality), "image/jpeg", "");
    result.cacheable = true;
    // The time of the last change is part of the key, so a rewritten file is never answered from the cache.
    const auto modified = content.modified().value_or(std::chrono::system_clock::time_point{});
    const double seconds = std::chrono::duration<double>(modified.time_since_epoch()).count();
    result.cache_key = fmt::format("{}:pending-thumb:{}:{:.6f}", key(), path, seconds);
    return result;
}

ImageResult OrvanisSource::get_original_dicom_stream(const std::string& path, DicomVariant variant)
{
    if (variant == DicomVariant::lossless)
        return get_lossless_repacked_dicom_stream(path);
    return image_stream(*state(), path);
}

ImageResult OrvanisSource::get_lossless_repacked_dicom_stream(const std::string& path)
{
    const auto state = this->state();
    const LocalFile local = open_local_file(*state, path, {".dcm"});
    const os::Blob& original = local.content;
    const dicom::File header = dicom::File::read_header(original);
    const std::string syntax = header.transfer_syntax();
    if (syntax != dicom::uid::explicit_vr_little_endian && syntax != dicom::uid::implicit_vr_little_endian)
        return image_stream(*state, path);

    // The original, which goes out from the disk, stands in for a repack that finds no room in the decoding
    // budget, or that would need more than the whole of it.
    os::Blob repacked;
    try {
        const MemoryBudget::Lease room = imaging::decoding_budget().admit(dicom::jpeg_ls_peak_bytes(header.data));
        // Like a conversion's file, the repacked one counts in the decoding budget until its reader has it.
        repacked = imaging::keep_in_decoding_budget(dicom::compress_jpeg_ls(dicom::File::read(original)).write());
    } catch (const std::exception& error) {
        logging::warning("JPEG-Lossless-Repack fehlgeschlagen, liefere Original-DICOM: {}", error.what());
        return image_stream(*state, path);
    }
    ImageResult result = stream_result(std::move(repacked), "application/dicom", os::utf8_of(local.path.filename()));
    result.variant = variant_word(DicomVariant::lossless);
    return result;
}

Json OrvanisSource::get_viewer_capabilities(const std::string& path, const Json& record)
{
    const Json entries = record.is_object() ? record : Json::object();
    // A path that comes without its record is a caller's, and is refused where the images would be.
    if (entries.empty() && !path.empty() && !is_pending_import_path(path) && !is_placeholder(path))
        inside_patient_folder(path);
    std::string candidate = path;
    if (candidate.empty())
        candidate = text_of(entries, "orig");
    if (candidate.empty())
        candidate = text_of(entries, "path");
    const std::string preview_path = !text_of(entries, "path").empty() ? text_of(entries, "path")
        : !text_of(entries, "orig").empty()                            ? text_of(entries, "orig")
                                                                       : candidate;
    const std::string original_path = !text_of(entries, "orig").empty() ? text_of(entries, "orig") : candidate;

    const std::string lower_candidate = text::lower(candidate);
    const bool is_dicom = lower_candidate.ends_with(".dcm") || lower_candidate.ends_with(".dicom")
        || text::lower(text_of(entries, "mime_type")) == "application/dicom"
        || text::lower(text_of(entries, "file_ext")) == "dcm";
    const bool is_raster_original = ends_with_any(original_path, {".tif", ".tiff", ".jpg", ".jpeg", ".png", ".bmp"});
    const bool has_original = is_dicom && !original_path.empty();
    const std::optional<std::string> shown_original = is_dicom ? std::optional{original_path} : std::nullopt;

    ViewerCapabilities capabilities{
        .source = key(),
        .preview = {.available = true, .path = preview_path},
        .raster_best = RasterView{.available = has_original, .path = shown_original},
        .dicom = {.available = has_original,
                  .path = shown_original,
                  .transport = is_dicom ? "original_or_lossless" : "none",
                  .preferred_variant = is_dicom ? std::optional<std::string>{"lossless"} : std::nullopt,
                  .lossless_repack_available = is_dicom},
    };
    if (is_dicom) {
        capabilities.viewer_modes = {"preview", "dicom", "raster_best"};
        capabilities.quality_levels = {"preview", "raster_best", "dicom"};
    } else if (is_raster_original) {
        capabilities.viewer_modes = {"preview", "raster_best"};
        capabilities.quality_levels = {"preview", "raster_best"};
    }
    return capabilities;
}

} // namespace tavrinox::orvanis
