/*
 * Turns one stored frame, native or compressed, into interleaved samples in the machine's byte
 * order. Native frames pass through read_native_samples, keep_low_bits and convert_ybr in that
 * order, because the colour conversion expects values without stray upper bits. For compressed
 * frames, find_codec picks a function that checks the stream against the PixelFormat, decodes into
 * `target` and then applies the same two steps where they are needed. No state is kept here
 * between calls, so PixelDecoder can work on several frames side by side.
 */
#include "platform/dicom/frame_codecs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/dicom/dcmtk_support.h"
#include "platform/dicom/encoding.h"
#include "platform/imaging/byte_reader.h"
#include "platform/imaging/streams.h"

namespace tavrinox::dicom {

namespace {

using imaging::ImageError;

static_assert(std::endian::native == std::endian::little, "Little-endian samples are copied as they are");

std::span<char> as_chars(std::span<std::byte> bytes)
{
    return {reinterpret_cast<char*>(bytes.data()), bytes.size()};
}

// Calls `visitor` with the frame as a span of its sample type.
template <typename Visitor>
void visit_samples(const PixelFormat& format, std::span<std::byte> frame, Visitor visitor)
{
    visit_sample_type(format.layout.sample_type, [&]<typename Sample>(Sample) {
        visitor(std::span{reinterpret_cast<Sample*>(frame.data()), frame.size() / sizeof(Sample)});
    });
}

// Clears what lies above the lowest `bits` bits, or extends the sign into it.
void keep_low_bits(const PixelFormat& format, unsigned bits, std::span<std::byte> frame)
{
    visit_samples(format, frame, [&]<typename Sample>(std::span<Sample> samples) {
        // With every bit in use there is nothing to clear, and a shift by the full 32 bits would
        // be undefined. `bits` must be at least 1, since the sign sits in bit `bits - 1`.
        if (bits >= 8 * sizeof(Sample))
            return;
        const auto mask = static_cast<Sample>((1U << bits) - 1);
        const auto sign = static_cast<Sample>(format.is_signed ? 1U << (bits - 1) : 0);
        // For 12 signed bits the mask is 0xFFF and the sign 0x800: a stored 0x0FFF becomes 0x7FF
        // after the exclusive or, and -1 after the subtraction. For unsigned samples the sign is
        // 0, so only the mask has an effect.
        for (Sample& sample : samples)
            sample = static_cast<Sample>(((sample & mask) ^ sign) - sign);
    });
}

void convert_ybr(const PixelFormat& format, std::span<std::byte> frame)
{
    // YBR_FULL_422 passes this test as well, because is_ybr looks only at the start of the name.
    // By now its samples have been expanded to three per pixel.
    if (!format.is_ybr() || format.is_signed || format.bits_allocated > 16)
        return;
    // The conversion is scaled to the bits in use and not to the width of the type: 255 for 8
    // bits, 4095 for 12 bits in a 16-bit sample.
    const auto highest = static_cast<float>((1U << format.bits_used) - 1);
    visit_samples(format, frame, [&](auto samples) { imaging::ycc_to_rgb(samples, highest); });
}

// Bytes of native data. Big-endian words of 16 bits are swapped even when they hold smaller samples.
void read_stored(const StoredPixels& pixels, const PixelFormat& format, std::uint64_t offset, std::span<char> target)
{
    const auto [start, size] = pixels.ranges.front();
    // Reading starts on a word boundary, and the two extra bytes cover a half-used word at either
    // end. For offset 5 and a target of 3 bytes, stored bytes 4 to 8 are read and swapped to 5 4 7
    // 6 8. Skipping one then gives 4 7 6, which are bytes 5, 6 and 7 in the right order.
    if (format.big_endian && format.bits_allocated <= 8 && pixels.vr == "OW") {
        std::string words = pixels.source.slice(start, size).slice(offset - offset % 2).read(target.size() + 2);
        swap_words(words, 2);
        words.copy(target.data(), target.size(), offset % 2);
        return;
    }
    pixels.source.read_at(start + offset, target);
    if (format.big_endian)
        swap_words(target, format.layout.bytes_per_sample());
}

// For each sample of the decoded frame, takes the one at `stored_index(pixel, channel)`.
template <typename StoredIndex>
void rearrange(const PixelFormat& format, std::span<std::byte> frame, StoredIndex stored_index)
{
    visit_samples(format, frame, [&]<typename Sample>(std::span<Sample> samples) {
        // The frame is reordered in place, so without this copy later samples would be taken from
        // positions already overwritten.
        const std::vector<Sample> stored(samples.begin(), samples.end());
        const std::size_t channels = format.layout.samples_per_pixel;
        for (std::size_t pixel = 0; pixel < samples.size() / channels; ++pixel) {
            for (std::size_t channel = 0; channel < channels; ++channel)
                samples[pixel * channels + channel] = stored[stored_index(pixel, channel)];
        }
    });
}

// The decoders fill a buffer sized from the data set, so a stream that claims other extents must
// be refused before it is decoded. A precision of 0 is refused too, because keep_low_bits needs at
// least one bit.
void check_header(const imaging::StreamHeader& header, const PixelFormat& format)
{
    const PixelLayout& layout = format.layout;
    if (header.width != layout.columns || header.height != layout.rows || header.components != layout.samples_per_pixel
        || header.precision == 0 || header.precision > 8 * layout.bytes_per_sample())
        throw ImageError("Die komprimierten Pixeldaten passen nicht zur Bildbeschreibung der DICOM-Datei.");
}

// One byte of every sample of one channel, packed with PackBits. It goes to every `step`th byte of `target`.
void decode_rle_segment(std::string_view segment, std::span<char> target, std::size_t step)
{
    // Decoding ends when the target is full, and any bytes left in the segment are ignored. A
    // segment that runs out earlier throws.
    std::size_t to = 0;
    while (to < target.size()) {
        if (segment.size() < 2)
            throw ImageError("Die RLE-Pixeldaten sind unvollständig.");
        // NOLINTNEXTLINE(bugprone-signed-char-misuse): the count byte is a signed number
        const int code = static_cast<std::int8_t>(segment[0]);
        segment.remove_prefix(1);
        if (code >= 0) {
            // A count of 2 announces three literal bytes. If the segment holds fewer, substr cuts
            // the run short and the next pass of the outer loop reports the missing data.
            const std::string_view literal = segment.substr(0, static_cast<std::size_t>(code) + 1);
            for (std::size_t i = 0; i < literal.size() && to < target.size(); ++i, to += step)
                target[to] = literal[i];
            segment.remove_prefix(literal.size());
        } else if (code != -128) {
            // A count of -3 repeats the next byte four times. The count -128 does nothing and
            // takes no byte after it.
            for (int left = 1 - code; left > 0 && to < target.size(); --left, to += step)
                target[to] = segment[0];
            segment.remove_prefix(1);
        }
    }
}

void decode_rle(const os::Blob& stream, const PixelFormat& format, std::span<std::byte> target)
{
    const std::size_t sample_size = format.layout.bytes_per_sample();
    const std::size_t count = format.layout.samples_per_pixel * sample_size;
    imaging::ByteReader header{stream, std::endian::little};
    // There is one segment for each byte of a pixel, and the RLE header has room for 15 offsets.
    if (header.u32() != count || count > 15 || format.bits_allocated == 1)
        throw ImageError("Die RLE-Pixeldaten passen nicht zur Bildbeschreibung der DICOM-Datei.");
    std::uint64_t start = header.u32();
    for (std::size_t index = 0; index < count; ++index) {
        // Each segment ends where the next begins, and the last one at the end of the stream.
        // Offsets that run backwards give an empty segment, which decode_rle_segment rejects.
        const std::uint64_t end = index + 1 < count ? header.u32() : stream.size();
        const os::Blob segment = stream.slice(start, end > start ? end - start : 0);
        // The segments of a sample run from its most to its least significant byte.
        const std::size_t first_byte = index / sample_size * sample_size + sample_size - 1 - index % sample_size;
        // A 16-bit RGB frame has six segments: the first fills bytes 1, 7, 13 and so on, the
        // second bytes 0, 6, 12, the third bytes 3, 9, 15.
        decode_rle_segment(segment.view(), as_chars(target).subspan(first_byte), count);
        start = end;
    }
    keep_low_bits(format, format.bits_used, target);
    convert_ybr(format, target);
}

void decode_jpeg(const os::Blob& stream, const PixelFormat& format, std::span<std::byte> target)
{
    enum Process : std::uint8_t { baseline = 0xC0, extended = 0xC1, progressive = 0xC2, lossless = 0xC3, ls = 0xF7 };
    const imaging::JpegHeader header = imaging::read_jpeg_header(stream);
    check_header(header, format);
    if (format.bits_allocated > 16)
        throw ImageError("JPEG-Pixeldaten haben höchstens 16 Bit.");

    const std::size_t sample_count = format.layout.frame_samples();
    // Up to 8 bits of precision, the decoders deliver one byte per sample. If the frame has two
    // bytes per sample, they fill its first half, and the loop further down spreads them out.
    const auto decoded = header.precision <= 8 ? target.first(sample_count) : target;
    // Only 8-bit baseline, extended and progressive streams are plain. A 12-bit extended stream
    // goes to decode_deep_jpeg, and a 12-bit progressive one is refused.
    const bool is_plain = header.precision == 8 && header.process <= progressive;
    if (is_plain) {
        const auto colours = format.photometric == "RGB" ? imaging::JpegColours::rgb : imaging::JpegColours::usual;
        const imaging::Image image = imaging::decode_jpeg_stream(stream.view(), colours);
        // The copy below takes its length from `decoded`, so the decoded image must have exactly
        // that size.
        if (image.bytes().size() != decoded.size())
            throw ImageError("Die JPEG-Pixeldaten sind beschädigt.");
        std::memcpy(decoded.data(), image.row(0), decoded.size());
    } else if (header.process == ls) {
        decode_jpeg_ls(stream.view(), header, decoded);
    } else if (header.process == baseline || header.process == extended || header.process == lossless) {
        decode_deep_jpeg(stream.read(), header, decoded);
    } else {
        throw ImageError("Dieses JPEG-Verfahren wird nicht unterstützt.");
    }

    // Samples of one byte in a frame of two: from the back, each is moved before it is overwritten.
    for (std::size_t i = decoded.size() < target.size() ? sample_count : 0; i-- > 0;) {
        // Byte 3 moves to byte 6 and byte 7 is cleared. Counting upwards, sample 1 would overwrite
        // byte 2 before sample 2 had been read. The zero upper byte is wrong for negative values
        // until keep_low_bits extends their sign.
        target[2 * i] = target[i];
        target[2 * i + 1] = std::byte{0};
    }
    // Lossy values may overshoot the stored bits, and must not wrap around.
    if (format.is_signed)
        keep_low_bits(format, std::min(header.precision, format.bits_used), target);
    // On the plain path decode_jpeg_stream has dealt with the colours already, as told by
    // `colours`. A second conversion would distort them.
    if (!is_plain)
        convert_ybr(format, target);
}

void decode_jpeg_2000(const os::Blob& stream, const PixelFormat& format, std::span<std::byte> target)
{
    const PixelLayout& layout = format.layout;
    check_header(imaging::read_jpeg2000_header(stream), format);
    // With several frames, decode_all already keeps the cores busy with one frame each, so threads
    // within a frame are used only when it is the only one.
    const auto cores = layout.frames == 1 ? imaging::Cores::all : imaging::Cores::one;
    imaging::decode_jpeg2000_stream(stream, cores, [&](const imaging::Jpeg2000Picture& picture) {
        // The loop below writes as many samples as the picture has planes, through an iterator
        // that checks no bounds. So the decoded picture is compared again, and not only the
        // header.
        check_header({picture.width, picture.height, picture.planes.size(), picture.planes[0].precision}, format);
        visit_samples(format, target, [&]<typename Sample>(std::span<Sample> samples) {
            auto to = samples.begin();
            for (std::size_t y = 0; y < layout.rows; ++y) {
                for (std::size_t x = 0; x < layout.columns; ++x) {
                    for (const imaging::Plane& plane : picture.planes)
                        *to++ = static_cast<Sample>(plane.at(x, y));
                }
            }
        });
        // Where the two disagree about the sign, the data set is right.
        if (picture.planes[0].is_signed != format.is_signed)
            keep_low_bits(format, picture.planes[0].precision, target);
    });
    convert_ybr(format, target);
}

} // namespace

void read_native_samples(const StoredPixels& pixels, std::size_t index, const PixelFormat& format,
                         std::span<std::byte> target)
{
    // Frames of single bits follow each other without padding, so a frame may start inside a byte.
    // With 3 by 3 pixels, frame 1 starts at bit 9: one bit of byte 1 is skipped, and two bytes are
    // read.
    const std::uint64_t first_bit = index * format.native_frame_bits();
    if (format.bits_allocated == 1) {
        const std::size_t skipped = first_bit % 8;
        std::string packed((skipped + target.size() + 7) / 8, '\0');
        read_stored(pixels, format, first_bit / 8, packed);
        // Bits are taken from the lowest of each byte upwards, and each becomes a byte of 0 or 1.
        for (std::size_t i = 0; i < target.size(); ++i)
            target[i] = static_cast<std::byte>(packed[(skipped + i) / 8] >> (skipped + i) % 8 & 1);
    } else {
        // Subsampled data is a third shorter than the decoded frame. It fills the front of
        // `target`, and the step below expands it.
        read_stored(pixels, format, first_bit / 8, as_chars(target).first(format.native_frame_bits() / 8));
    }

    const std::size_t pixel_count = format.layout.rows * format.layout.columns;
    if (format.is_subsampled()) {
        // Pixels 4 and 5 share the stored samples 8 to 11: their brightness is at 8 and 9, and
        // both take 10 and 11 as colour differences.
        rearrange(format, target, [](std::size_t pixel, std::size_t channel) {
            return pixel / 2 * 4 + (channel == 0 ? pixel % 2 : channel + 1);
        });
    } else if (format.planar) {
        // The channels are stored one after another: in a frame of 100 pixels, channel 2 of pixel
        // 5 is stored sample 205.
        rearrange(format, target,
                  [&](std::size_t pixel, std::size_t channel) { return channel * pixel_count + pixel; });
    }
}

void decode_native_frame(const StoredPixels& pixels, std::size_t index, const PixelFormat& format,
                         std::span<std::byte> target)
{
    read_native_samples(pixels, index, format, target);
    keep_low_bits(format, format.bits_used, target);
    convert_ybr(format, target);
}

FrameCodec find_codec(std::string_view transfer_syntax)
{
    // The stream itself says which of the JPEG processes it uses.
    constexpr std::array jpeg_family{uid::jpeg_baseline,    uid::jpeg_extended,
                                     uid::jpeg_lossless,    uid::jpeg_lossless_first_order,
                                     uid::jpeg_ls_lossless, uid::jpeg_ls_near_lossless};
    if (std::ranges::count(jpeg_family, transfer_syntax) != 0)
        return decode_jpeg;
    if (transfer_syntax == uid::jpeg_2000_lossless || transfer_syntax == uid::jpeg_2000)
        return decode_jpeg_2000;
    if (transfer_syntax == uid::rle_lossless)
        return decode_rle;
    // The name comes from the file and may have any length, so the message takes at most 64
    // characters of it.
    throw ImageError("Pixeldaten in dieser Transfersyntax werden nicht unterstützt: "
                     + std::string{transfer_syntax.substr(0, 64)});
}

} // namespace tavrinox::dicom
