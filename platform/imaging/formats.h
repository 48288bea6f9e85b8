#pragma once

// The readers behind probe() and decode(), and what the formats share. Not for use outside this module.

#include <array>
#include <span>
#include <vector>

#include "platform/imaging/codecs.h"

namespace tavrinox::imaging {

ImageInfo probe_bmp(const os::Blob& file);
ImageInfo probe_jpeg(const os::Blob& file);
ImageInfo probe_jpeg2000(const os::Blob& file);
ImageInfo probe_png(const os::Blob& file);
ImageInfo probe_tiff(const os::Blob& file);
ImageInfo probe_webp(const os::Blob& file);

Image decode_bmp(const os::Blob& file);
Image decode_jpeg(const os::Blob& file);
Image decode_jpeg2000(const os::Blob& file);
Image decode_png(const os::Blob& file);
Image decode_tiff(const os::Blob& file);
Image decode_webp(const os::Blob& file);

using Colour = std::array<std::uint8_t, 3>;

// Throws ImageError for an index that the palette does not have.
Image expand_palette(const Image& indices, std::span<const Colour> palette);

// Sample number `index` of a row whose samples have `bits` bits each, most significant bit first.
inline std::uint32_t packed_sample(const std::uint8_t* row, std::size_t index, std::size_t bits)
{
    std::uint32_t value = 0;
    for (std::size_t bit = index * bits; bit < (index + 1) * bits; ++bit)
        value = value << 1 | (row[bit / 8] >> (7 - bit % 8) & 1U);
    return value;
}

// A bilevel row with eight pixels to the byte, most significant bit first.
std::vector<std::uint8_t> pack_bits(std::span<const std::uint8_t> row);

// Fills `tags`, and `dpi` unless it is known already, from the first directory of a TIFF file or an EXIF block.
// Stops silently at the first fault.
void read_tag_directory(const os::Blob& block, ImageInfo& info);

} // namespace tavrinox::imaging
