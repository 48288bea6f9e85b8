/*
 * Reads BMP files, either just their properties or the whole image. Both entry points start with
 * read_header, which checks the format and brings the header variants into one Header. With a
 * palette, the pixels are first read as indices, plain or run-length encoded, and then mapped to
 * grey or colour. Without one, they are taken apart by the channel masks. Stored rows usually run
 * from the bottom up, and Header::image_row puts them in place.
 */
#include <algorithm>
#include <bit>
#include <vector>

#include "platform/imaging/byte_reader.h"
#include "platform/imaging/formats.h"

namespace tavrinox::imaging {

namespace {

enum Compression : std::uint32_t { uncompressed = 0, rle8 = 1, rle4 = 2, bit_fields = 3 };

struct Header {
    std::size_t width = 0;
    std::size_t height = 0;
    bool top_down = false;
    std::size_t bits = 0;
    std::uint32_t compression = uncompressed;
    std::array<double, 2> dpi{};
    // Red, green, blue and alpha.
    std::array<std::uint32_t, 4> masks{};
    // Filled for up to 8 bits per pixel and empty above, which is how later steps tell indices
    // from direct colours.
    std::vector<Colour> palette{};
    std::uint32_t pixel_offset = 0;

    // Rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits are 72 bits, or 9 bytes, and
    // take 12.
    std::size_t row_bytes() const { return (width * bits + 31) / 32 * 4; }
    // With 4 rows stored from the bottom up, stored row 0 is image row 3.
    std::size_t image_row(std::size_t stored_row) const { return top_down ? stored_row : height - 1 - stored_row; }
};

[[noreturn]] void fail()
{
    throw ImageError("Die BMP-Datei ist beschädigt oder wird nicht unterstützt.");
}

// Later code relies on these pairs: the run-length reader divides by the bit depth, and a palette
// is read only for depths up to 8.
bool is_supported(const Header& header)
{
    const std::size_t bits = header.bits;
    switch (header.compression) {
    case uncompressed:
        return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
    case rle8:
        return bits == 8;
    case rle4:
        return bits == 4;
    case bit_fields:
        return bits == 16 || bits == 24 || bits == 32;
    default:
        return false;
    }
}

// Fields are read in file order, so each skip matters to what follows. On return `pixel_offset`
// tells where the pixels start; the reader itself may stand elsewhere.
Header read_header(ByteReader& reader)
{
    constexpr std::uint64_t file_header_size = 14;
    Header header;
    reader.seek(10);
    header.pixel_offset = reader.u32();
    const std::uint32_t header_size = reader.u32();
    const bool core_header = header_size == 12;
    if (!core_header && header_size < 40)
        fail();

    header.width = reader.number(core_header ? 2 : 4);
    // The short header has an unsigned 16-bit height; in the others a negative height means rows
    // from the top down. In 64 bits even the lowest 32-bit value can be negated.
    const std::int64_t height = core_header ? reader.u16() : static_cast<std::int32_t>(reader.u32());
    header.top_down = height < 0;
    header.height = static_cast<std::size_t>(std::abs(height));
    reader.skip(2);
    header.bits = reader.u16();
    std::size_t colours = 0;
    if (!core_header) {
        header.compression = reader.u32();
        reader.skip(4);
        for (double& dpi : header.dpi)
            dpi = reader.u32() * 0.0254;
        colours = reader.u32();
        reader.skip(4);
    }
    check_size(header.width, header.height);
    if (!is_supported(header))
        fail();

    if (header.compression == bit_fields) {
        // The masks follow the first 40 header bytes, whether they lie behind a 40-byte header or
        // inside a longer one. Alpha is read only if the header is long enough to contain it.
        for (std::uint32_t& mask : std::span{header.masks}.first(header_size >= 56 ? 4 : 3))
            mask = reader.u32();
    } else if (header.bits == 16) {
        // Without masks of its own, a 16-bit pixel has 5 bits per channel and an unused top bit.
        header.masks = {0x7C00, 0x03E0, 0x001F, 0};
    } else {
        header.masks = {0xFF0000, 0x00FF00, 0x0000FF, 0};
    }

    if (header.bits <= 8) {
        const std::size_t possible = std::size_t{1} << header.bits;
        // A count of 0 stands for the full palette, 16 entries at 4 bits. A larger count is cut to
        // what the indices can reach.
        header.palette.resize(colours == 0 ? possible : std::min(colours, possible));
        reader.seek(file_header_size + header_size);
        for (Colour& colour : header.palette) {
            // Entries are stored as blue, green, red, with a fourth byte that the short header's
            // palette lacks.
            colour[2] = reader.u8();
            colour[1] = reader.u8();
            colour[0] = reader.u8();
            reader.skip(core_header ? 0 : 1);
        }
        // Some writers leave the palette out of the offset.
        if (header.pixel_offset == file_header_size + header_size)
            header.pixel_offset = static_cast<std::uint32_t>(reader.position());
    }
    return header;
}

// The format has no grey: a palette that is the plain ramp, or black and white, stands for it.
Mode mode_of(const Header& header)
{
    if (header.palette.empty())
        return header.masks[3] != 0 ? Mode::rgba : Mode::rgb;
    const bool two_colours = header.palette.size() == 2;
    for (std::size_t index = 0; index < header.palette.size(); ++index) {
        // Two entries must be 0 and 255; a longer palette must have each level equal to its index.
        // Two entries with white first thus count as colour.
        const auto level = static_cast<std::uint8_t>(two_colours ? index * 255 : index);
        if (header.palette[index] != Colour{level, level, level})
            return Mode::rgb;
    }
    return two_colours ? Mode::bilevel : Mode::grey8;
}

// Calls `convert(stored, row)` for each row of uncompressed pixels.
template <typename Convert>
Image read_rows(ByteReader& reader, const Header& header, Mode mode, Convert convert)
{
    // Checked before the image is allocated, so a short file with a large claimed size fails
    // early.
    if (reader.remaining() < header.row_bytes() * header.height)
        fail();
    Image image{mode, header.width, header.height};
    std::string stored(header.row_bytes(), '\0');
    for (std::size_t y = 0; y < header.height; ++y) {
        reader.read(stored);
        convert(reinterpret_cast<const std::uint8_t*>(stored.data()), image.row(header.image_row(y)));
    }
    return image;
}

Image read_direct_colour(ByteReader& reader, const Header& header)
{
    const Mode mode = mode_of(header);
    const auto masks = std::span{header.masks}.first(channel_count(mode));
    // Refuses an absent channel: an empty mask has no lowest bit to shift to and would make the
    // scaling divide by zero.
    if (std::ranges::count(masks, 0U) != 0)
        fail();
    return read_rows(reader, header, mode, [&](const std::uint8_t* from, std::uint8_t* to) {
        for (std::size_t x = 0; x < header.width; ++x) {
            std::uint64_t pixel = 0;
            for (std::size_t shift = 0; shift < header.bits; shift += 8)
                pixel |= std::uint64_t{*from++} << shift;
            for (const std::uint32_t mask : masks) {
                // Moves the channel down to bit 0 and scales it to 0..255. For mask 0x7C00 the
                // shift is 10 and the maximum 31, so a value of 16 becomes 16 * 255 / 31 = 131.
                const int shift = std::countr_zero(mask);
                const std::uint64_t value = (pixel & mask) >> shift;
                *to++ = static_cast<std::uint8_t>(mask >> shift == 255 ? value : value * 255 / (mask >> shift));
            }
        }
    });
}

// Decodes pairs of bytes: a count above 0 repeats the second byte's pixels, while a count of 0
// makes the second byte an escape or the length of a literal run.
Image read_run_lengths(ByteReader& reader, const Header& header)
{
    enum Escape : std::uint8_t { end_of_line = 0, end_of_image = 1, jump = 2 };
    Image indices{Mode::grey8, header.width, header.height};
    std::size_t x = 0;
    std::size_t y = 0;
    const std::size_t per_byte = 8 / header.bits;
    // Stores one index and moves right. In rle4 a byte holds two indices, and a run alternates
    // between them.
    const auto put = [&](std::uint8_t packed, std::size_t index) {
        // Writers may encode a row's padding too.
        if (x < header.width)
            indices.row(header.image_row(y))[x++] =
                static_cast<std::uint8_t>(packed_sample(&packed, index % per_byte, header.bits));
    };
    // The row is checked before each command, since a line end or a jump may move `y` past the
    // last one.
    while (y < header.height) {
        const std::uint8_t count = reader.u8();
        const std::uint8_t value = reader.u8();
        if (count > 0) {
            for (std::size_t i = 0; i < count; ++i)
                put(value, i);
        } else if (value == end_of_line) {
            x = 0;
            ++y;
        } else if (value == end_of_image) {
            break;
        } else if (value == jump) {
            // The jump is relative to the current position; `x` may pass the width, where `put`
            // ignores pixels.
            x += reader.u8();
            y += reader.u8();
        } else {
            // Literal runs are padded to 16 bits: 5 indices of 4 bits need 3 bytes and take 4.
            const std::string literal = reader.bytes((value * header.bits + 15) / 16 * 2);
            for (std::size_t i = 0; i < value; ++i)
                put(static_cast<std::uint8_t>(literal[i / per_byte]), i);
        }
    }
    return indices;
}

Image read_indices(ByteReader& reader, const Header& header)
{
    if (header.compression != uncompressed)
        return read_run_lengths(reader, header);
    return read_rows(reader, header, Mode::grey8, [&](const std::uint8_t* from, std::uint8_t* to) {
        for (std::size_t x = 0; x < header.width; ++x)
            to[x] = header.bits == 8 ? from[x] : static_cast<std::uint8_t>(packed_sample(from, x, header.bits));
    });
}

} // namespace

// Reads no pixels, so damage there goes unnoticed here. A colour palette is reported as "P",
// although decode_bmp returns such an image as RGB.
ImageInfo probe_bmp(const os::Blob& file)
{
    ByteReader reader{file, std::endian::little};
    const Header header = read_header(reader);
    const Mode mode = mode_of(header);
    return {.width = header.width,
            .height = header.height,
            .mode = std::string{mode == Mode::rgb && !header.palette.empty() ? "P" : mode_name(mode)},
            .compression = std::to_string(header.compression),
            .dpi = header.dpi};
}

Image decode_bmp(const os::Blob& file)
{
    ByteReader reader{file, std::endian::little};
    const Header header = read_header(reader);
    // Needed because the header reader stops after the masks or palette, and the pixels may start
    // later.
    reader.seek(header.pixel_offset);
    if (header.palette.empty())
        return read_direct_colour(reader, header);

    const Image indices = read_indices(reader, header);
    const Mode mode = mode_of(header);
    if (mode == Mode::rgb)
        return expand_palette(indices, header.palette);
    Image grey{mode, header.width, header.height};
    std::ranges::transform(indices.bytes(), grey.row(0), [&](std::uint8_t index) {
        // A palette may be shorter than the bit depth allows, so an index can point past its end.
        if (index >= header.palette.size())
            fail();
        return header.palette[index][0];
    });
    return grey;
}

} // namespace tavrinox::imaging
