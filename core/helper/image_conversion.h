#pragma once

// Turns a stored image into the format a caller asks for. Stateless and thread-safe.
// Content that cannot be decoded is reported as imaging::ImageError.

#include "core/helper/image_format.h"
#include "core/helper/image_result.h"
#include "platform/imaging/image.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavrinox {

namespace dicom {
class File;
}

// Either the MIME type or the ending of the file name decides; letter case is ignored.
bool is_dicom_result(std::string_view mimetype, std::string_view filename);
bool is_tiff_result(std::string_view mimetype, std::string_view filename);
bool is_browser_image_result(std::string_view mimetype, std::string_view filename);
bool target_format_matches_source(TargetFormat target_format, std::string_view mimetype, std::string_view filename);

// `result` in the format `target`, or unchanged when there is none.
// Throws ValueError when DICOM is asked of an image that is not DICOM.
ImageResult convert_image_result(const ImageResult& result, std::optional<TargetFormat> target);

// The first frame, stretched from its lowest to its highest rescaled value. The file's window is not used.
imaging::Image render_dicom(const dicom::File& file);

// Encodes what render_dicom() gives.
ImageResult convert_dicom_bytes(const os::Blob& data, std::string_view source_filename, TargetFormat target_format);

// Recognises the raster format by its content.
ImageResult convert_raster_image_bytes(const os::Blob& data, std::string_view source_filename,
                                       TargetFormat target_format);

// Stretches 16- and 32-bit integer grey to 8 bits and composites alpha over white.
imaging::Image normalize_raster_image(imaging::Image img);

// Encodes `img` and names it after the source. Throws ValueError for TargetFormat::Dicom.
ImageResult save_raster_image_result(const imaging::Image& img, std::string_view source_filename,
                                     TargetFormat target_format);

// The first frame as 8-bit grey, RGB or RGBA: (stored value - lowest) * (255.0 / range), truncated,
// with the range taken over all frames and no rescale applied.
imaging::Image stretch_stored_values(const dicom::File& file);

// The patient that a wrapped image is labelled with. The defaults stand for "no patient selected".
struct DicomPatient {
    std::string name = "Patient^Unbekannt";
    std::string id = "000000";
};

// The bytes of a Secondary Capture file that holds the raster's pixels as 8-bit grey or RGB.
// A failure is logged and then thrown.
std::string convert_image_to_dicom(const os::Blob& image_bytes, const DicomPatient& patient);

} // namespace tavrinox
