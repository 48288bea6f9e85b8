#pragma once

// Turns a stored image into the format a caller asks for. Stateless and thread-safe.
// Content that cannot be decoded is reported as imaging::ImageError.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/images/image_format.h"
#include "core/images/image_result.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/image.h"
#include "platform/threads/memory_budget.h"

namespace tavrinox {

// Room in the decoding budget for the whole of a conversion, taken before it begins so that conversions side by
// side never hold more than the budget: what decoding holds, an image of each of `modes` that differs from the one
// before it, for the images made on the way from the decoded one, and what the encoder of `encoded` holds beside the
// last. Throws like MemoryBudget::admit(), so a conversion that could never fit is refused before it begins.
MemoryBudget::Lease admit_conversion(std::uint64_t decoding_bytes, std::size_t width, std::size_t height,
                                     std::initializer_list<imaging::Mode> modes,
                                     std::optional<imaging::Format> encoded);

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
