// How DBSWIN images are recognised, inverted and prepared for display. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/images/image_format.h"
#include "platform/imaging/image.h"
#include "platform/os/blob.h"
#include "platform/os/file.h"
#include "platform/threads/memory_budget.h"

namespace tavrinox::dbswin {

// The type that the first 512 bytes show: "application/dicom", "image/tiff", "image/jp2", "image/bmp",
// "image/jpeg", "image/png", else "application/octet-stream". Throws when the file cannot be read.
std::string detect_image_mimetype(const os::Blob& content);

// "dcm", "tif", "jpg", "png", "bmp" or "jp2"; empty for anything else. Letter case is ignored.
std::string extension_from_mimetype(std::string_view mimetype);

// `filename_base` without its extension, and ".dcm", ".tif", ".jpg", ".png", ".bmp", ".jp2" or ".bin". The MIME type
// is looked up exactly as written.
std::string build_original_filename(std::string_view filename_base, std::string_view mimetype);

// By the folder that a path names; a path of both kinds counts as a camera picture where it matters.
bool is_xray_virtual_path(std::string_view virtual_path);
bool is_vid_virtual_path(std::string_view virtual_path);
// Ends with ".xtf" or ".vtf".
bool is_dbswin_legacy_path(std::string_view path);

// The Latin-1 texts of the legacy sidecars of a stored image (".im0", ".im1", ".im2", ".ima", ".imo" and "imo.imo"
// beside it), in that order, joined with line feeds. One that cannot be read is logged at debug level and skipped,
// and so is one that is a link out of the practice folder, which is logged once.
std::string read_dbswin_sidecars(const os::Path& practice_folder, const os::Path& image_path);
// Whether the Latin-1 text names the operation Invert, as a whole word in any letter case.
bool sidecar_has_invert(std::string_view latin1_text);

// An X-ray image is shown inverted when one of the sidecars of `original_file` asks for it; a camera picture
// never. An empty `original_file` reads nothing.
bool should_invert_image(std::string_view virtual_path, const os::Path& practice_folder, const os::Path& original_file);

// Deep grey stretched from its lowest to its highest value (factor first, then truncation), anything else as
// 8-bit grey or RGB; then inverted when asked.
imaging::Image display_pixels(imaging::Image image, bool invert);

// The mode of what display_pixels() makes of an image of `mode`.
imaging::Mode display_mode(imaging::Mode mode);

// Room in the decoding budget for showing a stored image that decoding makes as `mode` at this size while holding
// `decoding_bytes`: its display pixels, and the file of `output_format` that image_to_display_stream() encodes, or
// none for a thumbnail, whose pixels are few. Throws like MemoryBudget::admit().
MemoryBudget::Lease admit_display(std::uint64_t decoding_bytes, imaging::Mode mode, std::size_t width,
                                  std::size_t height, std::optional<TargetFormat> output_format);

struct EncodedImage {
    // Leased from the decoding budget until the last copy is gone.
    os::Blob bytes;
    std::string mimetype;
    std::string extension;
};

// WebP (quality 90), JPEG (RGB, quality 92), and PNG for any other format.
EncodedImage image_to_display_stream(imaging::Image image, TargetFormat output_format, bool invert);

} // namespace tavrinox::dbswin
