#pragma once

// JPEG and JPEG 2000 streams inside another container, which knows what they should hold. Errors are ImageError.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "platform/imaging/image.h"
#include "platform/os/blob.h"

namespace tavrinox::imaging {

struct StreamHeader {
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t components = 0;
    // Bits of a sample.
    unsigned precision = 0;
};

struct JpegHeader : StreamHeader {
    // The second byte of the start-of-frame marker: 0xC0 baseline, 0xC3 lossless, 0xF7 JPEG-LS and so on.
    std::uint8_t process = 0;
};

// Also reads JPEG-LS, which has the same markers.
JpegHeader read_jpeg_header(const os::Blob& stream);

// What the three components of a JPEG stream are when it has no marker that says so.
enum class JpegColours { usual, rgb };

// Lossy JPEG of 8 bits.
Image decode_jpeg_stream(std::string_view stream, JpegColours colours);

// Takes a bare codestream or a JP2 file.
StreamHeader read_jpeg2000_header(const os::Blob& stream);

// One decoded component. It has a sample for every `step_x` columns and `step_y` rows of the image.
struct Plane {
    std::span<const std::int32_t> samples;
    std::size_t width = 0;
    std::size_t step_x = 1;
    std::size_t step_y = 1;
    unsigned precision = 0;
    bool is_signed = false;

    std::int32_t at(std::size_t x, std::size_t y) const
    {
        if (step_x == 1 && step_y == 1)
            return samples[y * width + x];
        return samples[std::min(y / step_y, samples.size() / width - 1) * width + std::min(x / step_x, width - 1)];
    }
};

struct Jpeg2000Picture {
    std::size_t width = 0;
    std::size_t height = 0;
    std::span<const Plane> planes;
    // The planes are luminance and two colour differences.
    bool is_ycc = false;
};

enum class Cores { one, all };

// The picture lives only during the call of `use`.
void decode_jpeg2000_stream(const os::Blob& stream, Cores cores,
                            const std::function<void(const Jpeg2000Picture&)>& use);

// Full-range Y, Cb, Cr (as in JFIF) to R, G, B in place. Samples run from 0 to `highest`.
template <typename Sample>
void ycc_to_rgb(std::span<Sample> samples, float highest)
{
    const float middle = (highest + 1) / 2;
    const auto rounded = [&](float value) { return static_cast<Sample>(std::clamp(value + 0.5F, 0.0F, highest)); };
    for (std::size_t i = 0; i + 2 < samples.size(); i += 3) {
        const auto luminance = static_cast<float>(samples[i]);
        const float blue = static_cast<float>(samples[i + 1]) - middle;
        const float red = static_cast<float>(samples[i + 2]) - middle;
        samples[i] = rounded(luminance + 1.402F * red);
        samples[i + 1] = rounded(luminance - 0.344136286F * blue - 0.714136286F * red);
        samples[i + 2] = rounded(luminance + 1.772F * blue);
    }
}

} // namespace tavrinox::imaging
