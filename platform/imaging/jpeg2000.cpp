/*
 * Decodes JPEG 2000 images with OpenJPEG, either as bare codestreams or inside JP2 files, after
 * checking what their headers declare. One ByteReader is passed along in a fixed order:
 * open_codestream() places it at the codestream, read_image_size() leaves it behind the size
 * segment, and check_coding_styles() continues from there. Only then does OpenJPEG see the data.
 * The decoded planes go to a callback as views into OpenJPEG's memory; decode_jpeg2000() uses that
 * callback to build an interleaved image.
 */
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include <openjpeg.h>

#include "platform/imaging/byte_reader.h"
#include "platform/imaging/formats.h"
#include "platform/imaging/streams.h"

namespace tavrinox::imaging {

namespace {

enum Marker : std::uint16_t {
    start_of_codestream = 0xFF4F,
    image_size = 0xFF51,
    coding_style = 0xFF52,
    component_coding_style = 0xFF53,
    start_of_tile = 0xFF90,
    start_of_data = 0xFF93,
    end_of_codestream = 0xFFD9,
};

// OpenJPEG sets up every tile, code block and packet that a header declares before it reads any data. These
// limits admit the largest image in blocks of 32 x 32 and in tiles of 128 x 128.
constexpr std::size_t max_components = 4;
// 180,000,000 pixels in tiles of 128 x 128 make about 10,990 tiles.
constexpr std::uint64_t max_tiles = 16384;
// 180,000,000 pixels make about 176,000 blocks of 32 x 32. The lower resolutions add a third, and
// four components bring the sum to about 940,000.
constexpr std::uint64_t max_code_blocks = 1'000'000;
// A million blocks may thus have 100 layers, and 10,000 blocks may have 10,000.
constexpr std::uint64_t max_block_layers = 100'000'000;

[[noreturn]] void fail(std::string_view reason)
{
    throw ImageError("JPEG-2000-Fehler: " + std::string{reason});
}

bool is_bare_codestream(const os::Blob& stream)
{
    // Uses a reader of its own, so the caller's position does not change. Data of less than two
    // bytes throws.
    return ByteReader{stream, std::endian::big}.u16() == start_of_codestream;
}

// Moves to the codestream inside a JP2 file.
void skip_boxes(ByteReader& reader)
{
    while (true) {
        const std::uint64_t start = reader.position();
        std::uint64_t length = reader.u32();
        const std::string type = reader.bytes(4);
        // A length of 1 says that the real one follows in 8 bytes.
        if (length == 1)
            length = reader.number(8);
        // The reader now stands on the first byte of the codestream. The length of this box is not
        // checked, so it may also be 0, which means "to the end of the file".
        if (type == "jp2c")
            return;
        // This box contains other boxes. Going on without skipping it visits them one by one,
        // which is how the palette box is reached.
        if (type == "jp2h")
            continue;
        // The three bytes are the palette's entry count (2) and its column count (1); the mask
        // keeps the columns. Refusing lengths below 8 also guarantees that every skipped box moves
        // the reader forward.
        if (length < 8 || (type == "pclr" && (reader.number(3) & 0xFF) > max_components))
            fail("Der Dateiaufbau ist ungültig.");
        // The length counts from the start of the box, not from the current position.
        reader.seek(start);
        reader.skip(length);
    }
}

StreamHeader read_image_size(ByteReader& reader)
{
    if (reader.u16() != start_of_codestream || reader.u16() != image_size)
        fail("Die Startmarke fehlt.");
    const std::uint64_t start = reader.position();
    // The length includes its own two bytes, so it is added to the position before it.
    const std::uint64_t next_segment = start + reader.u16();
    reader.skip(2);
    std::array<std::uint64_t, 8> fields{};
    std::ranges::generate(fields, [&] { return reader.u32(); });
    const auto [right, bottom, left, top, tile_width, tile_height, tile_left, tile_top] = fields;
    // If an offset exceeds its edge, the subtraction wraps to a huge number, which check_size()
    // refuses: 100 - 200 gives 2^64 - 100.
    StreamHeader header{.width = right - left, .height = bottom - top};
    header.components = reader.u16();
    // The low seven bits hold the depth minus one, the top bit the sign: 0x07 and 0x87 both give
    // 8. Only the first component is read.
    header.precision = (reader.u8() & 0x7FU) + 1;
    check_size(header.width, header.height);
    // The zero tests must precede the divisions. For 4000 x 3000 in tiles of 128 x 128 the
    // estimate is 32 * 24 = 768.
    if (header.components == 0 || header.components > max_components || tile_width == 0 || tile_height == 0
        || (header.width / tile_width + 1) * (header.height / tile_height + 1) > max_tiles)
        fail("Die Aufteilung des Bildes wird nicht unterstützt.");
    reader.seek(next_segment);
    return header;
}

// Reads the part that both coding style segments share, and estimates the number of code blocks.
std::uint64_t count_code_blocks(ByteReader& reader, bool has_precincts, const StreamHeader& header)
{
    // The cap bounds the loop and, with the block and precinct bits, keeps the shift below 64.
    const unsigned levels = std::min<unsigned>(reader.u8(), 32);
    // The exponent is stored less 2: a 4 means 6 bits, or blocks 64 wide.
    const unsigned block_width_bits = (reader.u8() & 0xFU) + 2;
    const unsigned block_height_bits = (reader.u8() & 0xFU) + 2;
    reader.skip(2);
    std::uint64_t blocks = 0;
    for (unsigned resolution = 0; resolution <= levels; ++resolution) {
        // One byte per resolution, width exponent in the low half and height exponent in the high
        // half. Without precincts 0xFF stands for the largest size, 2^15 each way.
        const unsigned precinct = has_precincts ? reader.u8() : 0xFF;
        const auto across = [&](std::uint64_t size, unsigned block_bits, unsigned precinct_bits) {
            // Each lower resolution halves the side, and a block is no larger than half a
            // precinct. A side of 4096 with 5 levels and 64-pixel blocks gives 4096 >> 6, plus 1,
            // or 65 at full resolution, and 4096 >> 11, plus 1, or 3 at the lowest. max() keeps a
            // precinct exponent of 0 from wrapping.
            return (size >> (levels - resolution + std::min(block_bits, std::max(precinct_bits, 1U) - 1))) + 1;
        };
        blocks += across(header.width, block_width_bits, precinct & 0xFU)
            * across(header.height, block_height_bits, precinct >> 4);
    }
    // Every component is counted at full size, even if it is subsampled.
    return blocks * header.components;
}

// Looks at the main header and the header of each tile.
void check_coding_styles(ByteReader& reader, const StreamHeader& header)
{
    std::uint64_t blocks = 0;
    std::uint64_t layers = 0;
    std::uint64_t end_of_tile = 0;
    while (reader.remaining() >= 4) {
        const std::uint64_t start = reader.position();
        const std::uint16_t marker = reader.u16();
        // Compressed data can be jumped over only if the tile's end lies ahead. A declared tile
        // length of 0 leaves the end at the tile's start, so the walk stops here.
        if (marker == end_of_codestream || (marker == start_of_data && end_of_tile <= start))
            break;
        if (marker == start_of_data) {
            reader.seek(end_of_tile);
            continue;
        }
        // The length follows the two marker bytes and counts itself. Even a length of 0 moves the
        // reader on by 2.
        const std::uint64_t next_segment = start + 2 + reader.u16();
        if (marker < 0xFF00)
            fail("Der Dateiaufbau ist ungültig.");
        if (marker == start_of_tile) {
            reader.skip(2);
            // The tile's length counts from its marker, after the two bytes of the tile number.
            end_of_tile = start + reader.u32();
        } else if (marker == coding_style) {
            const bool has_precincts = (reader.u8() & 1) != 0;
            reader.skip(1);
            // The largest layer and block counts of all headers are kept separately and multiplied
            // at the end, since they may come from different segments.
            layers = std::max<std::uint64_t>(layers, reader.u16());
            reader.skip(1);
            blocks = std::max(blocks, count_code_blocks(reader, has_precincts, header));
        } else if (marker == component_coding_style) {
            // The component number takes one byte, because read_image_size() admits at most four
            // components.
            reader.skip(1);
            const bool has_precincts = (reader.u8() & 1) != 0;
            blocks = std::max(blocks, count_code_blocks(reader, has_precincts, header));
        }
        reader.seek(next_segment);
    }
    // The first test bounds the blocks, so the product with a 16-bit layer count cannot overflow.
    if (blocks > max_code_blocks || blocks * layers > max_block_layers)
        fail("Die Aufteilung des Bildes wird nicht unterstützt.");
}

ByteReader open_codestream(const os::Blob& stream)
{
    ByteReader reader{stream, std::endian::big};
    if (!is_bare_codestream(stream))
        skip_boxes(reader);
    return reader;
}

// OpenJPEG's view of bytes in memory.
struct Input {
    std::string data;
    std::size_t position = 0;

    static OPJ_SIZE_T read(void* target, OPJ_SIZE_T count, void* user_data)
    {
        auto& self = *static_cast<Input*>(user_data);
        // copy() throws if the position is past the end; seek() keeps it at or before the end.
        const std::size_t copied = self.data.copy(static_cast<char*>(target), count, self.position);
        self.position += copied;
        // OpenJPEG expects -1, not 0, at the end of the data.
        return copied == 0 ? static_cast<OPJ_SIZE_T>(-1) : copied;
    }

    static OPJ_BOOL seek(OPJ_OFF_T position, void* user_data)
    {
        auto& self = *static_cast<Input*>(user_data);
        if (position < 0 || static_cast<std::size_t>(position) > self.data.size())
            return OPJ_FALSE;
        self.position = static_cast<std::size_t>(position);
        return OPJ_TRUE;
    }

    static OPJ_OFF_T skip(OPJ_OFF_T count, void* user_data)
    {
        const auto position = static_cast<OPJ_OFF_T>(static_cast<Input*>(user_data)->position);
        return seek(position + count, user_data) ? count : -1;
    }
};

using DecodedImage = std::unique_ptr<opj_image_t, decltype(&opj_image_destroy)>;

DecodedImage run_decoder(const os::Blob& stream, Cores cores)
{
    // Declared before the stream, which points to it, and so destroyed after it. For the same
    // reason the stream gets no function to free it.
    Input input{stream.read()};
    const std::unique_ptr<opj_stream_t, decltype(&opj_stream_destroy)> source{opj_stream_create(65536, OPJ_TRUE),
                                                                              opj_stream_destroy};
    const std::unique_ptr<opj_codec_t, decltype(&opj_destroy_codec)> codec{
        opj_create_decompress(is_bare_codestream(stream) ? OPJ_CODEC_J2K : OPJ_CODEC_JP2), opj_destroy_codec};
    if (!source || !codec)
        throw std::bad_alloc();
    opj_stream_set_user_data(source.get(), &input, nullptr);
    opj_stream_set_user_data_length(source.get(), input.data.size());
    opj_stream_set_read_function(source.get(), Input::read);
    opj_stream_set_seek_function(source.get(), Input::seek);
    opj_stream_set_skip_function(source.get(), Input::skip);

    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    opj_setup_decoder(codec.get(), &parameters);
    // The thread count must be set after the decoder's setup and before the header is read.
    if (cores == Cores::all)
        opj_codec_set_threads(codec.get(), opj_get_num_cpus());

    opj_image_t* header = nullptr;
    const bool has_header = opj_read_header(source.get(), codec.get(), &header);
    // Takes ownership before the result is tested, so that a header read from a damaged file is
    // freed too.
    DecodedImage image{header, opj_image_destroy};
    if (!has_header || !opj_decode(codec.get(), source.get(), image.get())
        || !opj_end_decompress(codec.get(), source.get()))
        fail("Die Bilddaten sind beschädigt.");
    return image;
}

Mode mode_of(std::size_t components, unsigned precision)
{
    // Only grey keeps more than 8 bits; the other modes have 8-bit samples, to which interleave()
    // reduces deeper planes.
    if (components == 1)
        return precision > 8 ? Mode::grey16 : Mode::grey8;
    if (components == 2)
        return Mode::grey_alpha;
    return components == 3 ? Mode::rgb : Mode::rgba;
}

// Spreads each plane over the range of `Sample`.
template <typename Sample>
void interleave(const Jpeg2000Picture& picture, std::span<Sample> target)
{
    constexpr int bits = 8 * sizeof(Sample);
    for (std::size_t channel = 0; channel < picture.planes.size(); ++channel) {
        const Plane& plane = picture.planes[channel];
        const int excess = static_cast<int>(plane.precision) - bits;
        // Moves signed samples up by half their range and adds half a step for rounding. From 12
        // to 8 bits the excess is 4 and the rounding 8: 2056 becomes 2064 >> 4 = 129. The value
        // 4095 becomes 256, which the clamp below brings to 255.
        const std::int64_t offset = (plane.is_signed ? std::int64_t{1} << (plane.precision - 1) : 0)
            + (excess > 0 ? std::int64_t{1} << (excess - 1) : 0);
        // Each plane fills every n-th sample from its own channel on, so the target needs as many
        // channels as there are planes.
        std::size_t index = channel;
        for (std::size_t y = 0; y < picture.height; ++y) {
            for (std::size_t x = 0; x < picture.width; ++x, index += picture.planes.size()) {
                const std::int64_t value = plane.at(x, y) + offset;
                target[index] = static_cast<Sample>(
                    std::clamp<std::int64_t>(excess > 0 ? value >> excess : value << -excess, 0, (1 << bits) - 1));
            }
        }
    }
}

} // namespace

StreamHeader read_jpeg2000_header(const os::Blob& stream)
{
    ByteReader reader = open_codestream(stream);
    return read_image_size(reader);
}

void decode_jpeg2000_stream(const os::Blob& stream, Cores cores, const std::function<void(const Jpeg2000Picture&)>& use)
{
    ByteReader reader = open_codestream(stream);
    const StreamHeader header = read_image_size(reader);
    // Has to come before run_decoder(), where OpenJPEG allocates according to these headers.
    check_coding_styles(reader, header);

    const DecodedImage image = run_decoder(stream, cores);
    std::vector<Plane> planes;
    for (const opj_image_comp_t& component : std::span{image->comps, image->numcomps}) {
        const bool subsampled = component.dx > 1 || component.dy > 1;
        // A plane that is not subsampled must match the header's size. The depth limit of 31 keeps
        // the shifts in interleave() valid.
        if (!component.data || component.w == 0 || component.h == 0 || component.prec == 0 || component.prec > 31
            || (!subsampled && (component.w != header.width || component.h != header.height)))
            fail("Die Bilddaten sind beschädigt.");
        planes.push_back({.samples = {component.data, std::size_t{component.w} * component.h},
                          .width = component.w,
                          .step_x = component.dx,
                          .step_y = component.dy,
                          .precision = component.prec,
                          .is_signed = component.sgnd != 0});
    }
    if (planes.empty() || planes.size() > max_components)
        fail("Die Anzahl der Farbkanäle wird nicht unterstützt.");
    // The planes are views into `image`, which is freed on return, so the callback must not keep
    // them.
    use({header.width, header.height, planes, image->color_space == OPJ_CLRSPC_SYCC});
}

ImageInfo probe_jpeg2000(const os::Blob& file)
{
    const StreamHeader header = read_jpeg2000_header(file);
    return {.width = header.width,
            .height = header.height,
            .mode = std::string{mode_name(mode_of(header.components, header.precision))}};
}

Image decode_jpeg2000(const os::Blob& file)
{
    // Image has no empty state; this single pixel is replaced in the callback.
    Image image{Mode::grey8, 1, 1};
    decode_jpeg2000_stream(file, Cores::all, [&](const Jpeg2000Picture& picture) {
        // mode_of() gives as many channels as there are planes, from one to four, which
        // interleave() relies on.
        image = Image{mode_of(picture.planes.size(), picture.planes[0].precision), picture.width, picture.height};
        if (image.mode() == Mode::grey16)
            interleave(picture, image.samples<std::uint16_t>());
        else
            interleave(picture, image.bytes());
        if (picture.is_ycc && image.mode() == Mode::rgb)
            ycc_to_rgb(image.bytes(), 255);
    });
    return image;
}

} // namespace tavrinox::imaging
