#pragma once

// Turns a stored image into the format a caller asks for. Stateless and thread-safe.
// Content that cannot be decoded is reported as imaging::ImageError.

#include <optional>
#include <string>
#include <string_view>

#include "core/images/image_format.h"
#include "core/images/image_result.h"
#include "platform/imaging/image.h"

namespace tavrinox {

// `result` in the format `target`, or unchanged when there is none.
// Throws ValueError when DICOM is asked of an image that is not DICOM.
ImageResult convert_image_result(const ImageResult& result, std::optional<TargetFormat> target);

// Encodes what render_dicom() gives.
ImageResult convert_dicom_bytes(const os::Blob& data, std::string_view source_filename, TargetFormat target_format);

// Recognises the raster format by its content.
ImageResult convert_raster_image_bytes(const os::Blob& data, std::string_view source_filename,
                                       TargetFormat target_format);

// Stretches 16- and 32-bit integer grey to 8 bits and composites alpha over white.
imaging::Image normalize_raster_image(imaging::Image img);

// Encodes `img` and names it after the source. Throws ValueError for TargetFormat::dicom.
ImageResult save_raster_image_result(const imaging::Image& img, std::string_view source_filename,
                                     TargetFormat target_format);

} // namespace tavrinox
