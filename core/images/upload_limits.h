#pragma once

// What an uploaded image may expand to when it is decoded. Stateless and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/blob.h"

namespace tavrinox {

// A raster, or a frame of a DICOM file, of more than this many pixels is no sensor's and no camera's.
inline constexpr std::uint64_t max_uploaded_frame_pixels = 100'000'000;
// Real images compress far less; more pixels than this many for each byte of the file is a bomb.
inline constexpr std::uint64_t max_pixels_per_file_byte = 1000;

// The reason, in German for the user, why `frames` images of `width` x `height` pixels from a file of `file_size`
// bytes are not to be decoded; nothing when they may be.
std::optional<std::string> upload_size_refusal(std::uint64_t frames, std::uint64_t width, std::uint64_t height,
                                               std::uint64_t file_size);

// Reads the headers only, and judges the pixels they announce as `upload_size_refusal` does. Nothing for a file
// that is neither a raster nor DICOM, or whose headers are damaged: decoding reports that.
std::optional<std::string> upload_size_refusal(const os::Blob& file);

// What decoding and storing the upload holds at most, worked out from its headers: for DICOM the data set in
// memory (inflated, if it is deflated), a decoded frame and the file written from it; for a raster its pixels
// with the copies that normalising makes, and the DICOM file made of them. 0 when the headers are damaged.
std::uint64_t upload_peak_bytes(const os::Blob& file);

// Decodes the upload as the archives will: a file named "*.dcm" as DICOM, every frame of it one after another within
// the decoding budget, anything else as a raster. So a file whose pixels cannot be read is refused before anything is
// written. Throws imaging::ImageError (or DataError for a damaged DICOM file) naming the fault, BusyError when the
// budget has no room.
void check_upload_decodes(const os::Blob& file, std::string_view filename);

} // namespace tavrinox
