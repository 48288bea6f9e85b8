#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/dicom/file.h"

namespace tavrinox::dicom {

enum class SampleType { uint8, int8, uint16, int16, uint32, int32 };

// Calls `visitor` with a zero of the C++ type that `type` stands for.
template <typename Visitor>
decltype(auto) visit_sample_type(SampleType type, Visitor&& visitor)
{
    switch (type) {
    case SampleType::uint8:
        return visitor(std::uint8_t{});
    case SampleType::int8:
        return visitor(std::int8_t{});
    case SampleType::uint16:
        return visitor(std::uint16_t{});
    case SampleType::int16:
        return visitor(std::int16_t{});
    case SampleType::uint32:
        return visitor(std::uint32_t{});
    case SampleType::int32:
        break;
    }
    return visitor(std::int32_t{});
}

// Decoded pixel data: [frame][row][column][sample], in the machine's byte order. No extent is 0.
struct PixelLayout {
    std::size_t frames = 0;
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::size_t samples_per_pixel = 0;
    SampleType sample_type{};

    std::size_t bytes_per_sample() const
    {
        return visit_sample_type(sample_type, [](auto sample) { return sizeof sample; });
    }
    std::size_t frame_samples() const { return rows * columns * samples_per_pixel; }
    std::size_t frame_bytes() const { return frame_samples() * bytes_per_sample(); }
    std::size_t total_bytes() const { return frames * frame_bytes(); }
};

// What compressed or deflated data may expand to: room for a volume of 2 GB.
inline constexpr std::uint64_t max_decoded_bytes = std::uint64_t{2304} << 20;

// Decodes the stored values of a file: no rescale, no window, no palette, but YBR becomes RGB, single bits become
// bytes and the bits beyond BitsStored are cleared or sign-extended. Thread-safe; throws imaging::ImageError.
class PixelDecoder {
public:
    // Checks the layout against the stored data, or against `max_decoded_bytes`, so that it is safe to allocate by.
    // The decoder does not refer to `file` afterwards.
    explicit PixelDecoder(const File& file);

    const PixelLayout& layout() const;

    // `target` holds exactly layout().frame_bytes() and is aligned for the sample type.
    void decode_frame(std::size_t index, std::span<std::byte> target) const;

    // `target` holds exactly layout().total_bytes() and may be uninitialised. Uses all cores.
    void decode_all(std::span<std::byte> target) const;

private:
    struct Source;
    std::shared_ptr<const Source> source_;
};

// What reading the file of `header` whole and decode_all() hold at most, worked out before either: the samples, the
// data set inflated beside them when the file is deflated, and for compressed frames a frame's coded and decoded
// bytes on each core.
std::uint64_t decode_all_peak_bytes(const File& header);

// The same file with its native pixel data compressed to JPEG-LS Lossless, under a new SOP Instance UID.
// Throws imaging::ImageError for pixel data that the encoder does not take.
File compress_jpeg_ls(const File& file);

// What the file of data set `header` read whole, compress_jpeg_ls() and the writing of its result hold at most: the
// samples, the frames being coded on each core beside those coded, then the coded frames joined into pixel data and
// that into a file. Coded noise may be a little larger than its samples.
std::uint64_t jpeg_ls_peak_bytes(const DataSet& header);

} // namespace tavrinox::dicom
