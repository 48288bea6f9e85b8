#pragma once

// Decoding of one frame in each transfer syntax. Not for use outside this module.

#include <string>

#include "platform/dicom/pixels.h"

namespace tavrinox::dicom {

// What a data set says about its pixel data.
struct PixelFormat {
    // Throws imaging::ImageError when the description is incomplete or impossible.
    explicit PixelFormat(const File& file);

    bool is_ybr() const { return layout.samples_per_pixel == 3 && photometric.starts_with("YBR_FULL"); }
    // In native data, two pixels share their colour differences: Y Y Cb Cr.
    bool is_subsampled() const { return layout.samples_per_pixel == 3 && photometric == "YBR_FULL_422"; }
    // The size of one frame of native data.
    std::uint64_t native_frame_bits() const;

    PixelLayout layout;
    std::string photometric;
    unsigned bits_allocated = 0;
    // Counted from the lowest bit.
    unsigned bits_used = 0;
    bool is_signed = false;
    bool planar = false;
    bool big_endian = false;
};

// In all of these, `target` holds one decoded frame.

// The samples as they are stored, only interleaved and in the machine's byte order.
void read_native_samples(const StoredPixels& pixels, std::size_t index, const PixelFormat& format,
                         std::span<std::byte> target);

void decode_native_frame(const StoredPixels& pixels, std::size_t index, const PixelFormat& format,
                         std::span<std::byte> target);

using FrameCodec = void (*)(const os::Blob& stream, const PixelFormat& format, std::span<std::byte> target);

// Throws imaging::ImageError when there is none. A codec takes a stream in memory.
FrameCodec find_codec(std::string_view transfer_syntax);

} // namespace tavrinox::dicom
