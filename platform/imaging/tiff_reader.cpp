/*
 * Reads the first image of a TIFF into an upright Image, and reports size, mode and page count
 * without decoding pixels. Both entry points open a TiffFile and take a Layout from its first
 * directory, whose sample_mode() picks the path. Layouts with a mode are read by strips or tiles
 * and converted row by row, while the rest go through libtiff's RGBA reader. Palette lookup,
 * inversion and alpha correction work on the stored grid, and turning comes last. The Layout must
 * be built before the handle moves to another directory, because field() reads the current one.
 */
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <tiffio.h>

#include "platform/imaging/formats.h"
#include "platform/imaging/operations.h"
#include "platform/imaging/tiff_file.h"

namespace tavrinox::imaging {

namespace {

constexpr std::size_t max_samples_per_pixel = 8;
constexpr std::size_t max_counted_pages = 65535;

// Value must be the exact type libtiff keeps for the tag, since TIFFGetField writes through an
// untyped variadic pointer: std::uint32_t for the width, std::uint16_t for the bit depth. If the
// tag is absent, nothing is written and the fallback stands.
template <typename Value>
Value field(const TiffFile& file, std::uint32_t tag, Value fallback = 0)
{
    Value value = fallback;
    TIFFGetField(file.get(), tag, &value);
    return value;
}

// How the first image of a file is stored.
struct Layout {
    explicit Layout(const TiffFile& file)
        : width(field<std::uint32_t>(file, TIFFTAG_IMAGEWIDTH))
        , height(field<std::uint32_t>(file, TIFFTAG_IMAGELENGTH))
        , samples(field<std::uint16_t>(file, TIFFTAG_SAMPLESPERPIXEL, 1))
        , bits(field<std::uint16_t>(file, TIFFTAG_BITSPERSAMPLE, 1))
        , sample_format(field<std::uint16_t>(file, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT))
        , photometric(field<std::uint16_t>(file, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE))
        , compression(field<std::uint16_t>(file, TIFFTAG_COMPRESSION, COMPRESSION_NONE))
        , orientation(field<std::uint16_t>(file, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT))
        , planar(field<std::uint16_t>(file, TIFFTAG_PLANARCONFIG) == PLANARCONFIG_SEPARATE)
    {
        // Both stay zero and null without the tag, so the count has to be tested before `meanings`
        // is used.
        std::uint16_t count = 0;
        const std::uint16_t* meanings = nullptr;
        premultiplied = TIFFGetField(file.get(), TIFFTAG_EXTRASAMPLES, &count, &meanings) != 0 && count > 0
            && meanings[0] == EXTRASAMPLE_ASSOCALPHA;
        // Without the tag, a fourth sample is taken for alpha. With it, the first extra sample is
        // alpha unless its meaning is unspecified.
        has_alpha = count == 0 ? samples == 4 : meanings[0] != EXTRASAMPLE_UNSPECIFIED;
        check_size(width, height);
        // Depths of 9 to 15 bits pass and are unpacked later, while 24 bits, for instance, fail
        // here.
        file.check(samples <= max_samples_per_pixel && (bits <= 16 || bits == 32 || bits == 64));
    }

    bool is_grey() const { return photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE; }
    bool is_float() const { return sample_format == SAMPLEFORMAT_IEEEFP; }
    bool is_sideways() const { return orientation >= ORIENTATION_LEFTTOP; }

    // The mode that the samples are read into. Nothing for the colour spaces that are left to libtiff.
    std::optional<Mode> sample_mode() const
    {
        // The order of the tests matters. Float grey has to leave first, or 32-bit floats would be
        // taken for the integers of grey32.
        const bool whole_bytes = (bits == 8 || bits == 16) && !is_float();
        if (is_grey() && is_float())
            return bits >= 32 ? std::optional{Mode::grey_float} : std::nullopt;
        if (is_grey() && samples > 1 && has_alpha && whole_bytes)
            return Mode::grey_alpha;
        if (is_grey() && bits <= 8)
            return bits == 1 ? Mode::bilevel : Mode::grey8;
        // Reached with 9 to 16 or 32 bits. Signed 16-bit samples need grey32, because grey16 is
        // unsigned and would turn -5 into 65531.
        if (is_grey() && bits <= 32)
            return bits == 32 || (bits == 16 && sample_format == SAMPLEFORMAT_INT) ? Mode::grey32 : Mode::grey16;
        // The samples are palette indices, held as grey until read_image looks them up.
        if (photometric == PHOTOMETRIC_PALETTE && bits <= 8)
            return Mode::grey8;
        if (photometric == PHOTOMETRIC_RGB && samples >= 3 && whole_bytes)
            return samples > 3 && has_alpha ? Mode::rgba : Mode::rgb;
        if (photometric == PHOTOMETRIC_SEPARATED && samples >= 4 && whole_bytes)
            return Mode::cmyk;
        return std::nullopt;
    }

    std::size_t width;
    std::size_t height;
    std::size_t samples;
    std::size_t bits;
    std::uint16_t sample_format;
    std::uint16_t photometric;
    std::uint16_t compression;
    std::uint16_t orientation;
    bool planar;
    bool premultiplied = false;
    bool has_alpha = false;
};

// Uses memcpy because a sample may lie at an address that is not aligned for its type. `index`
// counts samples, not bytes: index 3 of 16-bit samples starts at byte 6.
template <typename Value>
Value load(const std::uint8_t* row, std::size_t index)
{
    Value value;
    std::memcpy(&value, row + index * sizeof value, sizeof value);
    return value;
}

template <typename Value>
void store(std::uint8_t* to, Value value)
{
    std::memcpy(to, &value, sizeof value);
}

// Converts sample number `index` of a stored row to the sample type of `mode`.
void convert_sample(const Layout& layout, Mode mode, const std::uint8_t* row, std::size_t index, std::uint8_t* to)
{
    if (layout.bits == 8) {
        *to = row[index];
    } else if (layout.bits == 16) {
        // Widening from the signed type keeps the sign, so -5 is still -5 in four bytes.
        if (mode == Mode::grey32)
            store<std::int32_t>(to, load<std::int16_t>(row, index));
        else if (mode == Mode::grey16)
            store(to, load<std::uint16_t>(row, index));
        else
            *to = static_cast<std::uint8_t>(load<std::uint16_t>(row, index) >> 8);
    } else if (layout.bits == 32) {
        store(to, load<std::uint32_t>(row, index));
    } else if (layout.bits == 64) {
        // Only float grey gets here with 64 bits, and grey_float holds single precision.
        store(to, static_cast<float>(load<double>(row, index)));
    } else if (mode == Mode::grey16) {
        // Depths of 9 to 15 bits are not stretched: 4095 from a 12-bit file stays 4095.
        store(to, static_cast<std::uint16_t>(packed_sample(row, index, layout.bits)));
    } else {
        // Fewer than 8 bits remain here. Grey is stretched to the full range, so 7 in a 4-bit file
        // becomes 7 * 255 / 15 = 119. A palette index must stay unchanged for the lookup.
        const std::uint32_t value = packed_sample(row, index, layout.bits);
        *to = static_cast<std::uint8_t>(layout.is_grey() ? value * 255 / ((1U << layout.bits) - 1) : value);
    }
}

// Puts `count` pixels of a stored row, or of its sample plane `plane`, into an image row.
void convert_row(const Layout& layout, Mode mode, std::size_t plane, const std::uint8_t* from, std::size_t count,
                 std::uint8_t* to)
{
    const std::size_t channels = channel_count(mode);
    const std::size_t sample_size = bytes_per_pixel(mode) / channels;
    const std::size_t stored_samples = layout.planar ? 1 : layout.samples;
    // Rows already in the target form are copied whole. Separate planes qualify only if the mode
    // has a single channel.
    if (stored_samples == channels && layout.bits == sample_size * 8) {
        std::memcpy(to, from, count * channels * sample_size);
        return;
    }
    // Stored samples beyond the channels of the mode are skipped.
    const std::size_t used_samples = std::min(stored_samples, channels);
    for (std::size_t x = 0; x < count; ++x) {
        // A separate plane fills just its own channel. For 8-bit RGB, plane 2 and x 5 give (5 * 3
        // + 2 + 0) * 1 = byte 17, the blue of the sixth pixel.
        for (std::size_t sample = 0; sample < used_samples; ++sample)
            convert_sample(layout, mode, from, x * stored_samples + sample,
                           to + (x * channels + plane + sample) * sample_size);
    }
}

// A strip is handled as a tile that is as wide as the image.
Image read_samples(const TiffFile& file, const Layout& layout, Mode mode)
{
    TIFF* tiff = file.get();
    const bool tiled = TIFFIsTiled(tiff) != 0;
    const std::size_t tile_width = tiled ? field<std::uint32_t>(file, TIFFTAG_TILEWIDTH) : layout.width;
    const std::size_t tile_height = tiled
        ? field<std::uint32_t>(file, TIFFTAG_TILELENGTH)
        : std::min<std::size_t>(field<std::uint32_t>(file, TIFFTAG_ROWSPERSTRIP, UINT32_MAX), layout.height);
    check_size(tile_width, tile_height);
    // Stored rows end on a whole byte: 10 pixels of one 1-bit sample take (10 + 7) / 8 = 2 bytes.
    const std::size_t row_bytes = (tile_width * (layout.planar ? 1 : layout.samples) * layout.bits + 7) / 8;
    Image image{mode, layout.width, layout.height};
    // Four bytes to a pixel: an image as the buffer is bounded, and is zero where a codec leaves gaps.
    Image tile{Mode::rgba, (row_bytes + 3) / 4, tile_height};

    // libtiff numbers strips and tiles from left to right, then downwards, then plane by plane.
    // The nesting of the loops must follow that order for the running index to be right.
    std::uint32_t index = 0;
    for (std::size_t plane = 0; plane < (layout.planar ? channel_count(mode) : 1); ++plane) {
        for (std::size_t top = 0; top < layout.height; top += tile_height) {
            const std::size_t rows = std::min(tile_height, layout.height - top);
            // The last strip or row of tiles may reach past the image, so only the rows needed are
            // requested. A shorter result is an error.
            const auto size = static_cast<tmsize_t>(rows * row_bytes);
            for (std::size_t left = 0; left < layout.width; left += tile_width) {
                file.check((tiled ? TIFFReadEncodedTile : TIFFReadEncodedStrip)(tiff, index++, tile.row(0), size)
                           == size);
                // Stored rows lie row_bytes apart, not at the row distance of `tile`, whose width
                // was rounded up to whole pixels. Padding columns of a tile at the right edge are
                // left out.
                for (std::size_t y = 0; y < rows; ++y)
                    convert_row(layout, mode, plane, tile.row(0) + y * row_bytes,
                                std::min(tile_width, layout.width - left),
                                image.row(top + y) + left * bytes_per_pixel(mode));
            }
        }
    }
    return image;
}

Image read_through_rgba(const TiffFile& file, const Layout& layout)
{
    Image image{Mode::rgba, layout.width, layout.height};
    // Asking for the stored orientation keeps libtiff from mirroring; it cannot turn an image anyway.
    file.check(TIFFReadRGBAImageOriented(file.get(), static_cast<std::uint32_t>(layout.width),
                                         static_cast<std::uint32_t>(layout.height),
                                         image.samples<std::uint32_t>().data(), layout.orientation, 1)
               != 0);
    return to_rgb(std::move(image));
}

std::vector<Colour> read_palette(const TiffFile& file, const Layout& layout)
{
    // libtiff owns these arrays. Each has one 16-bit entry per possible index, 16 for a 4-bit
    // file, and the upper byte is kept.
    const std::uint16_t* red = nullptr;
    const std::uint16_t* green = nullptr;
    const std::uint16_t* blue = nullptr;
    file.check(TIFFGetField(file.get(), TIFFTAG_COLORMAP, &red, &green, &blue) != 0);
    const auto upper = [](std::uint16_t value) { return static_cast<std::uint8_t>(value >> 8); };
    std::vector<Colour> palette(std::size_t{1} << layout.bits);
    for (std::size_t i = 0; i < palette.size(); ++i)
        palette[i] = {upper(red[i]), upper(green[i]), upper(blue[i])};
    return palette;
}

// Expects 8-bit channels with alpha last. A sample of 64 at alpha 128 becomes 64 * 255 / 128 =
// 127. A sample larger than its alpha would pass 255 and is capped, and alpha 0 leaves no colour
// to recover, so it gives 0.
void undo_premultiplication(Image& image)
{
    const std::size_t channels = channel_count(image.mode());
    for (std::size_t i = 0; i < image.pixel_count(); ++i) {
        const auto pixel = image.bytes().subspan(i * channels, channels);
        const int alpha = pixel.back();
        for (std::uint8_t& sample : pixel.first(channels - 1))
            sample = static_cast<std::uint8_t>(alpha == 0 ? 0 : std::min(sample * 255 / alpha, 255));
    }
}

Image read_image(const TiffFile& file, const Layout& layout)
{
    const std::optional<Mode> mode = layout.sample_mode();
    if (!mode)
        return read_through_rgba(file, layout);
    Image image = read_samples(file, layout, *mode);
    if (layout.photometric == PHOTOMETRIC_PALETTE)
        return expand_palette(image, read_palette(file, layout));
    // Deep grey is measured data, which keeps its values.
    if (layout.photometric == PHOTOMETRIC_MINISWHITE && bytes_per_pixel(*mode) == 1)
        invert(image);
    if (layout.premultiplied && (mode == Mode::rgba || mode == Mode::grey_alpha))
        undo_premultiplication(image);
    return image;
}

// Mirrors in stored coordinates first and swaps x and y afterwards. With ORIENTATION_RIGHTTOP and
// a stored image 3 wide and 2 high, the first pixel gets x 0 and y 1, then x 1 and y 0: the top
// right corner of a result 2 wide and 3 high.
Image turn_upright(const Image& stored, const Layout& layout)
{
    const int orientation = layout.orientation;
    const bool reverse_columns = orientation == ORIENTATION_TOPRIGHT || orientation == ORIENTATION_BOTRIGHT
        || orientation == ORIENTATION_RIGHTBOT || orientation == ORIENTATION_LEFTBOT;
    const bool reverse_rows = orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_BOTLEFT
        || orientation == ORIENTATION_RIGHTTOP || orientation == ORIENTATION_RIGHTBOT;
    const bool sideways = layout.is_sideways();
    Image upright{stored.mode(), sideways ? layout.height : layout.width, sideways ? layout.width : layout.height};
    const std::size_t size = bytes_per_pixel(stored.mode());
    for (std::size_t row = 0; row < layout.height; ++row) {
        for (std::size_t column = 0; column < layout.width; ++column) {
            std::size_t x = reverse_columns ? layout.width - 1 - column : column;
            std::size_t y = reverse_rows ? layout.height - 1 - row : row;
            if (sideways)
                std::swap(x, y);
            std::copy_n(stored.row(row) + column * size, size, upright.row(y) + x * size);
        }
    }
    return upright;
}

// A compression outside the table is named by its decimal code.
std::string compression_name(std::uint16_t compression)
{
    static const std::map<std::uint16_t, std::string_view> names{
        {COMPRESSION_NONE, "raw"},          {COMPRESSION_CCITTRLE, "tiff_ccitt"},
        {COMPRESSION_CCITTFAX3, "group3"},  {COMPRESSION_CCITTFAX4, "group4"},
        {COMPRESSION_LZW, "tiff_lzw"},      {COMPRESSION_OJPEG, "tiff_jpeg"},
        {COMPRESSION_JPEG, "jpeg"},         {COMPRESSION_ADOBE_DEFLATE, "tiff_adobe_deflate"},
        {COMPRESSION_PACKBITS, "packbits"}, {COMPRESSION_DEFLATE, "tiff_deflate"},
    };
    const auto found = names.find(compression);
    return found == names.end() ? std::to_string(compression) : std::string{found->second};
}

} // namespace

ImageInfo probe_tiff(const os::Blob& file)
{
    const TiffFile tiff{file};
    const Layout layout{tiff};
    ImageInfo info{.width = layout.width, .height = layout.height, .compression = compression_name(layout.compression)};
    if (layout.is_sideways())
        std::swap(info.width, info.height);
    const Mode mode = layout.sample_mode().value_or(Mode::rgb);
    info.mode = layout.photometric == PHOTOMETRIC_PALETTE ? "P" : mode_name(mode);
    if (mode == Mode::grey16 && TIFFIsBigEndian(tiff.get()) != 0)
        info.mode += 'B';
    // TIFFReadDirectory moves the handle on, so everything wanted from the first directory has to
    // be read before this loop. The limit bounds the work on a long chain of directories.
    while (info.frame_count < max_counted_pages && TIFFReadDirectory(tiff.get()) != 0)
        ++info.frame_count;
    read_tag_directory(file, info);
    return info;
}

Image decode_tiff(const os::Blob& file)
{
    const TiffFile tiff{file};
    const Layout layout{tiff};
    // Uncompressed pixels must be present in the file, so dimensions that it cannot hold fail
    // before an image of that size is allocated. Counting one sample per pixel gives a lower
    // bound: 1000 by 1000 at 8 bits needs at least 1000000 bytes.
    if (layout.compression == COMPRESSION_NONE)
        tiff.check(layout.width * layout.height * layout.bits / 8 <= file.size());
    Image image = read_image(tiff, layout);
    if (layout.orientation != ORIENTATION_TOPLEFT)
        return turn_upright(image, layout);
    return image;
}

} // namespace tavrinox::imaging
