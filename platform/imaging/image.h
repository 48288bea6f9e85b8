#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/os/blob.h"
#include "platform/threads/memory_budget.h"

namespace tavrinox::imaging {

// Image data is damaged, unsupported or too large.
class ImageError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// The layout of a pixel. Samples are interleaved and in the machine's byte order.
enum class Mode {
    bilevel, // one byte, 0 or 255
    grey8, // std::uint8_t
    grey16, // std::uint16_t
    grey32, // std::int32_t
    grey_float, // float
    grey_alpha, // two bytes
    rgb, // three bytes
    rgba, // four bytes; alpha is not premultiplied
    cmyk, // four bytes; 0 is no ink
};

std::size_t channel_count(Mode mode);
std::size_t bytes_per_pixel(Mode mode);

// True for grey of more than 8 bits: grey16, grey32 and grey_float.
bool is_deep(Mode mode);

// The customary short name: "1", "L", "I;16", "I", "F", "LA", "RGB", "RGBA" or "CMYK".
std::string_view mode_name(Mode mode);

// Far above any sensor or camera, and low enough that a small file cannot exhaust the memory.
inline constexpr std::size_t max_pixels = 180'000'000;

// Throws ImageError unless both sides are positive and the area is at most `max_pixels`.
void check_size(std::size_t width, std::size_t height);

// The one budget of all decoding in the process, from which every large image and decoded buffer is leased:
// a sixteenth of the machine's memory, at least 1 GiB, unless configure_decoding_budget() named another size.
// Work that does not fit waits up to 20 seconds, then fails with BusyError.
MemoryBudget& decoding_budget();

// Sets the size of decoding_budget(). Takes effect only before its first use.
void configure_decoding_budget(std::uint64_t bytes);

// A lease of `bytes` from the decoding budget, or none for a buffer too small to matter, such as a slice, a
// preview or a thumbnail. Take it before allocating, and keep it as long as the buffer.
MemoryBudget::Lease lease_for_decoding(std::uint64_t bytes);

// `bytes` that were made from decoded pixels and that outlive the work, such as an encoded image on its way to a
// slow reader. They stay leased from the decoding budget, as MemoryBudget::keep() does, until the last copy of the
// blob is gone, on whichever thread that happens.
os::Blob keep_in_decoding_budget(std::string bytes);

// Pixels in memory, row after row from the top without padding. Moved, or copied explicitly with clone().
class Image {
public:
    // All samples are 0. Fails like check_size(), and leases a large image from the decoding budget.
    Image(Mode mode, std::size_t width, std::size_t height);

    Image clone() const;

    Mode mode() const { return mode_; }
    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::size_t pixel_count() const { return width_ * height_; }
    std::size_t row_bytes() const { return width_ * bytes_per_pixel(mode_); }

    std::uint8_t* row(std::size_t y) { return data_.get() + y * row_bytes(); }
    const std::uint8_t* row(std::size_t y) const { return data_.get() + y * row_bytes(); }

    std::span<std::uint8_t> bytes() { return samples<std::uint8_t>(); }
    std::span<const std::uint8_t> bytes() const { return samples<std::uint8_t>(); }

    // `Sample` is the sample type of the mode.
    template <typename Sample>
    std::span<Sample> samples()
    {
        return {reinterpret_cast<Sample*>(data_.get()), height_ * row_bytes() / sizeof(Sample)};
    }
    template <typename Sample>
    std::span<const Sample> samples() const
    {
        return {reinterpret_cast<const Sample*>(data_.get()), height_ * row_bytes() / sizeof(Sample)};
    }

private:
    struct Free {
        void operator()(std::uint8_t* data) const { std::free(data); }
    };

    Mode mode_;
    std::size_t width_;
    std::size_t height_;
    // Ends after the pixels are freed.
    MemoryBudget::Lease lease_;
    std::unique_ptr<std::uint8_t, Free> data_;
};

} // namespace tavrinox::imaging
