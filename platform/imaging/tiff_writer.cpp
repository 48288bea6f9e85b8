/*
 * Encodes an Image as a TIFF with one directory, in memory. The tags go first, because libtiff
 * needs them to lay out the strips; then the rows are gathered into strips and written in order,
 * and finish() completes the file and returns its bytes.
 */
#include <algorithm>
#include <vector>

#include <tiffio.h>

#include "platform/imaging/formats.h"
#include "platform/imaging/tiff_file.h"

namespace tavrinox::imaging {

namespace {

void describe_pixels(TIFF* tiff, Mode mode)
{
    const auto channels = static_cast<int>(channel_count(mode));
    // In memory a bilevel pixel takes a whole byte, so its depth cannot be derived from the pixel
    // size. For the others it can: rgb gives 3 * 8 / 3 = 8.
    const int bits = mode == Mode::bilevel ? 1 : static_cast<int>(bytes_per_pixel(mode)) * 8 / channels;
    const int colour = mode == Mode::cmyk ? PHOTOMETRIC_SEPARATED : PHOTOMETRIC_RGB;
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, channels < 3 ? PHOTOMETRIC_MINISBLACK : colour);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (mode == Mode::grey32 || mode == Mode::grey_float)
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, mode == Mode::grey32 ? SAMPLEFORMAT_INT : SAMPLEFORMAT_IEEEFP);
    // Marks the last sample as alpha that is not multiplied into the colours. Without the tag, the
    // reader's Layout would see no alpha in a two-sample grey file.
    if (mode == Mode::grey_alpha || mode == Mode::rgba) {
        const std::uint16_t meaning = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &meaning);
    }
}

} // namespace

std::string encode_tiff(const Image& image, TiffCompression compression)
{
    TiffFile file;
    TIFF* tiff = file.get();
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(image.width()));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(image.height()));
    TIFFSetField(tiff, TIFFTAG_COMPRESSION,
                 compression == TiffCompression::deflate ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE);
    describe_pixels(tiff, image.mode());
    // Aims at strips of up to 64 KiB: rows of 3000 bytes give 21 to a strip. A row longer than
    // that divides to 0 and is raised to 1.
    const std::size_t strip_rows = std::clamp<std::size_t>(65536 / image.row_bytes(), 1, image.height());
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(strip_rows));

    // libtiff may change the buffer it is given.
    std::vector<std::uint8_t> strip;
    for (std::size_t top = 0; top < image.height(); top += strip_rows) {
        strip.clear();
        for (std::size_t y = top; y < std::min(top + strip_rows, image.height()); ++y) {
            if (image.mode() == Mode::bilevel) {
                // TIFF starts each row on a byte boundary, so rows are packed one at a time.
                // Packed as one run, they would shift whenever the width is not a multiple of 8.
                const std::vector<std::uint8_t> packed = pack_bits({image.row(y), image.width()});
                strip.insert(strip.end(), packed.begin(), packed.end());
            } else {
                strip.insert(strip.end(), image.row(y), image.row(y) + image.row_bytes());
            }
        }
        file.check(TIFFWriteEncodedStrip(tiff, static_cast<std::uint32_t>(top / strip_rows), strip.data(),
                                         static_cast<tmsize_t>(strip.size()))
                   >= 0);
    }
    return file.finish();
}

} // namespace tavrinox::imaging
