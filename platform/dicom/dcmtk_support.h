#pragma once

// What this module takes from DCMTK. Thread-safe; errors are imaging::ImageError.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/imaging/streams.h"

namespace tavrinox::dicom {

// The value representation of a standard attribute; "UN" for any other.
std::string dictionary_vr(std::uint32_t tag, bool has_signed_pixels);

// The two decoders fill `target` with interleaved samples and convert no colours. A sample has one byte when the
// precision in `header` is at most 8, and otherwise two.

// Lossless JPEG, and lossy JPEG of 12 bits.
void decode_deep_jpeg(std::string stream, const imaging::JpegHeader& header, std::span<std::byte> target);
void decode_jpeg_ls(std::string_view stream, const imaging::JpegHeader& header, std::span<std::byte> target);

// Takes interleaved samples with a precision of 8 or 16. The stream has an even length.
std::string encode_jpeg_ls(std::span<const std::byte> samples, const imaging::StreamHeader& header);

} // namespace tavrinox::dicom
