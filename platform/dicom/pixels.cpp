/*
 * Works out how a file's pixels are laid out, decodes them frame by frame and compresses native
 * ones to JPEG-LS. A PixelDecoder does its checks on construction: PixelFormat reads and bounds
 * the attributes, then native data is measured or compressed fragments are matched to frames. The
 * result is a constant Source, which decode_all reads from several threads through decode_frame.
 * compress_jpeg_ls goes the other way and builds a new file from coded frames. The two peak
 * functions estimate memory from the header alone, so a caller can ask before anything is read.
 */
#include "platform/dicom/pixels.h"

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

#include "platform/dicom/dcmtk_support.h"
#include "platform/dicom/encoding.h"
#include "platform/dicom/frame_codecs.h"
#include "platform/imaging/byte_reader.h"
#include "platform/imaging/codecs.h"
#include "platform/threads/parallel_for.h"

namespace tavrinox::dicom {

namespace {

using imaging::ImageError;

// Tag and length of an item take four bytes each. Offset tables count these headers, while the
// ranges in StoredPixels cover only the values.
constexpr std::uint64_t item_header_size = 8;

[[noreturn]] void fail(std::string_view reason)
{
    throw ImageError("Die DICOM-Pixeldaten sind nicht lesbar: " + std::string{reason});
}

// `fallback` stands in for an absent or empty attribute.
std::size_t bounded(const DataSet& data, Tag tag, std::int64_t fallback, std::int64_t lowest, std::int64_t highest)
{
    const std::optional<Value> stated = data.get(tag);
    // The fallback does not replace a stated value that is no integer; that fails. A fallback
    // below `lowest` makes the attribute mandatory, as with Rows, where 0 stands against a minimum
    // of 1.
    const std::optional<std::int64_t> value = stated && stated->size() > 0 ? stated->integer() : fallback;
    if (!value || *value < lowest || *value > highest)
        fail("Die Bildbeschreibung ist unvollständig oder ungültig.");
    return static_cast<std::size_t>(*value);
}

SampleType sample_type_of(unsigned bits_allocated, bool is_signed)
{
    // A single bit shares the types of 8 bits because it is decoded to a byte of its own. Depths
    // such as 12 or 24 allocated bits are refused.
    switch (bits_allocated) {
    case 1:
    case 8:
        return is_signed ? SampleType::int8 : SampleType::uint8;
    case 16:
        return is_signed ? SampleType::int16 : SampleType::uint16;
    case 32:
        return is_signed ? SampleType::int32 : SampleType::uint32;
    default:
        fail("Die Bittiefe wird nicht unterstützt.");
    }
}

void check_native_size(const StoredPixels& pixels, const PixelFormat& format)
{
    if (pixels.encapsulated)
        fail("Sie passen nicht zur Transfersyntax.");
    // Two neighbouring pixels share their colour, so with an odd width a pair would straddle two
    // rows.
    if (format.is_subsampled() && format.layout.columns % 2 != 0)
        fail("YBR_FULL_422 braucht eine gerade Anzahl von Spalten.");
    // Dividing avoids the product of frames and frame size, which could exceed 64 bits. With 1000
    // bytes and frames of 800 bits, up to 10 frames fit. Surplus bytes at the end are accepted.
    if (format.layout.frames > pixels.ranges.front().size * 8 / format.native_frame_bits())
        fail("Sie sind kürzer, als die Bildbeschreibung verlangt.");
}

// The three functions below give, for each frame, the index in `ranges` of its first fragment.

std::vector<std::size_t> starts_by_offset_table(const StoredPixels& pixels)
{
    // Range 0 is the offset table itself and the fragments start at 1. The caller has made sure
    // that there is at least one fragment.
    const auto& ranges = pixels.ranges;
    imaging::ByteReader table{pixels.source.slice(ranges[0].offset, ranges[0].size), std::endian::little};
    std::vector<std::size_t> starts;
    std::size_t index = 1;
    while (table.remaining() >= 4) {
        // Table offsets count from the header of the first fragment and ranges start behind the
        // headers, but the distance between two fragments is the same either way. If the first
        // frame has fragments of 100 and 50 bytes, the second is at 100 + 8 + 50 + 8 = 166.
        const std::uint64_t offset = ranges[1].offset + table.u32();
        while (index < ranges.size() && ranges[index].offset != offset)
            ++index;
        // The search only moves forward, so an offset that is repeated, out of order or not at the
        // start of a fragment makes the whole table void. The caller then tries the signatures.
        if (index == ranges.size())
            return {};
        starts.push_back(index++);
    }
    return starts;
}

std::vector<std::size_t> starts_by_signature(const StoredPixels& pixels)
{
    std::vector<std::size_t> starts;
    for (std::size_t index = 1; index < pixels.ranges.size(); ++index) {
        const auto [offset, size] = pixels.ranges[index];
        // Twelve bytes are enough to tell whether a fragment opens a JPEG or JPEG 2000 stream. A
        // fragment that continues a frame is expected to show neither signature.
        const auto format = imaging::detect_format(pixels.source.slice(offset, size).read(12));
        if (format == imaging::Format::jpeg || format == imaging::Format::jpeg2000)
            starts.push_back(index);
    }
    return starts;
}

std::vector<std::size_t> find_frame_starts(const StoredPixels& pixels, std::size_t frames)
{
    // The ranges include the offset table, so their number must exceed the number of frames.
    if (!pixels.encapsulated || pixels.ranges.size() <= frames)
        fail("Es gibt weniger Fragmente als Einzelbilder.");
    std::vector<std::size_t> starts;
    // A single frame owns all fragments, and with as many fragments as frames each has one.
    // Neither case needs the table, so a wrong one does no harm there.
    if (frames == 1 || frames == pixels.ranges.size() - 1) {
        starts.resize(frames);
        std::iota(starts.begin(), starts.end(), 1);
        return starts;
    }
    starts = starts_by_offset_table(pixels);
    if (starts.size() != frames)
        starts = starts_by_signature(pixels);
    if (starts.size() != frames)
        fail("Die Fragmente lassen sich den Einzelbildern nicht zuordnen.");
    return starts;
}

os::Blob join_fragments(const os::Blob& source, std::span<const StoredPixels::Range> fragments)
{
    // Codecs view a stream as one piece in memory. Fragments may be cut anywhere, so several are
    // joined byte by byte in stored order.
    if (fragments.size() == 1)
        return source.slice(fragments[0].offset, fragments[0].size).in_memory();
    std::string stream;
    for (const auto& [offset, size] : fragments)
        stream += source.slice(offset, size).read();
    return os::Blob{std::move(stream)};
}

StoredPixels encapsulate(std::vector<std::string> frames)
{
    std::string bytes;
    std::uint64_t offset = 0;
    for (const std::string& frame : frames) {
        // The table has four bytes for each offset. Only the start of a frame must fit, so the
        // last frame may reach beyond the limit.
        if (offset > UINT32_MAX)
            fail("Sie sind zu groß.");
        // Two frames of 100 and 50 bytes give the offsets 0 and 108.
        bytes += little_endian(offset, 4);
        offset += item_header_size + frame.size();
    }
    std::vector<StoredPixels::Range> ranges{{0, bytes.size()}};
    bytes.reserve(bytes.size() + offset);
    for (std::string& frame : frames) {
        // The range must be noted before the bytes are appended, since the current size is where
        // the frame starts. The item headers counted by the table are not in these bytes.
        ranges.push_back({bytes.size(), frame.size()});
        // The exchange empties each frame as soon as it has been copied, so its memory is free
        // before the next one is joined.
        bytes += std::exchange(frame, {});
    }
    return {os::Blob{std::move(bytes)}, "OB", true, std::move(ranges)};
}

} // namespace

PixelFormat::PixelFormat(const File& file)
    : photometric(file.data.text(tag::PhotometricInterpretation))
    , big_endian(file.transfer_syntax() == uid::explicit_vr_big_endian)
{
    if (!file.pixels)
        throw ImageError("Die DICOM-Datei enthält keine Pixeldaten.");
    if (file.transfer_syntax().empty())
        throw ImageError("Die DICOM-Datei nennt keine Transfersyntax.");
    const DataSet& data = file.data;
    // Some attributes may state 0, which is raised to 1 here and for the samples per pixel, so
    // that no extent is 0 and later divisions are defined.
    layout.frames = std::max<std::size_t>(bounded(data, tag::NumberOfFrames, 1, 0, INT32_MAX), 1);
    layout.rows = bounded(data, tag::Rows, 0, 1, UINT16_MAX);
    layout.columns = bounded(data, tag::Columns, 0, 1, UINT16_MAX);
    layout.samples_per_pixel = std::max<std::size_t>(bounded(data, tag::SamplesPerPixel, 1, 0, 4), 1);
    imaging::check_size(layout.columns, layout.rows);

    bits_allocated = static_cast<unsigned>(bounded(data, tag::BitsAllocated, 0, 1, 32));
    // Single bits are never signed: they decode to 0 or 1 whatever PixelRepresentation says.
    is_signed = bounded(data, tag::PixelRepresentation, 0, 0, 1) == 1 && bits_allocated > 1;
    layout.sample_type = sample_type_of(bits_allocated, is_signed);
    planar = layout.samples_per_pixel > 1 && bounded(data, tag::PlanarConfiguration, 0, 0, 1) == 1;

    // Old files may keep the value in the upper bits. When in doubt, no bit is thrown away.
    const std::size_t bits_stored = bounded(data, tag::BitsStored, 0, 0, UINT16_MAX);
    const std::size_t high_bit = bounded(data, tag::HighBit, 0, 0, UINT16_MAX);
    bits_used = bits_allocated;
    // With 16 bits allocated and 12 stored, a high bit of 11 gives 12 bits used, and a high bit of
    // 15 gives 16. Without BitsStored, all allocated bits count and HighBit is ignored.
    if (bits_stored > 0)
        bits_used = std::min(bits_used, static_cast<unsigned>(std::max(bits_stored, high_bit + 1)));
}

std::uint64_t PixelFormat::native_frame_bits() const
{
    // In YBR_FULL_422 four samples serve two pixels, so a pixel takes two stored samples, though
    // it decodes to three. The first factor is 64 bits wide to keep the whole product in that
    // type.
    return std::uint64_t{layout.rows} * layout.columns * (is_subsampled() ? 2 : layout.samples_per_pixel)
        * bits_allocated;
}

// Everything that decoding needs. It is not changed after construction, so copies of a decoder
// share it and threads read it without a lock.
struct PixelDecoder::Source {
    PixelFormat format;
    StoredPixels pixels;
    // For encapsulated data only. The last entry of `frame_starts` is the end of the last frame.
    FrameCodec codec = nullptr;
    std::vector<std::size_t> frame_starts{};
};

PixelDecoder::PixelDecoder(const File& file)
{
    // PixelFormat comes first in the braces and is evaluated first, so a file without pixel data
    // gets its proper message before value() is called.
    Source source{PixelFormat{file}, file.pixels.value()};
    const PixelLayout& extents = source.format.layout;
    if (is_compressed(file.transfer_syntax())) {
        source.codec = find_codec(file.transfer_syntax());
        source.frame_starts = find_frame_starts(source.pixels, extents.frames);
        source.frame_starts.push_back(source.pixels.ranges.size());
    } else {
        check_native_size(source.pixels, source.format);
    }
    // Native samples of whole bytes are bounded by the stored data, which check_native_size has
    // measured. Compressed frames and single bits can grow far beyond it, so they need a limit of
    // their own. Frames of 512 by 512 pixels with 16 bits take 524,288 bytes, which allows 4608 of
    // them.
    const bool expands = source.codec != nullptr || source.format.bits_allocated == 1;
    if (expands && extents.frames > max_decoded_bytes / extents.frame_bytes())
        fail("Sie sind zu groß.");
    source_ = std::make_shared<const Source>(std::move(source));
}

const PixelLayout& PixelDecoder::layout() const
{
    return source_->format.layout;
}

void PixelDecoder::decode_frame(std::size_t index, std::span<std::byte> target) const
{
    // A wrong index or buffer is the caller's mistake and gives a ValueError, while bad image data
    // gives an ImageError.
    if (index >= layout().frames || target.size() != layout().frame_bytes())
        throw ValueError("The frame number or the buffer does not fit the pixel data");
    const auto& [format, pixels, codec, starts] = *source_;
    if (!codec)
        return decode_native_frame(pixels, index, format, target);
    // With the starts 1, 3 and 4, frame 0 takes ranges 1 and 2, and frame 1 takes range 3. The
    // extra last entry spares the final frame a special case.
    const auto fragments = std::span{pixels.ranges}.subspan(starts[index], starts[index + 1] - starts[index]);
    codec(join_fragments(pixels.source, fragments), format, target);
}

void PixelDecoder::decode_all(std::span<std::byte> target) const
{
    if (target.size() != layout().total_bytes())
        throw ValueError("The buffer does not fit the pixel data");
    const std::size_t size = layout().frame_bytes();
    // Each frame writes only to its own part of the buffer, so the threads need no lock.
    parallel_for(layout().frames, [&](std::size_t index) { decode_frame(index, target.subspan(index * size, size)); });
}

File compress_jpeg_ls(const File& file)
{
    const PixelFormat format{file};
    const PixelLayout& layout = format.layout;
    check_native_size(file.pixels.value(), format);
    if (format.big_endian || format.is_subsampled() || (format.bits_allocated != 8 && format.bits_allocated != 16)
        || (layout.samples_per_pixel != 1 && layout.samples_per_pixel != 3))
        throw ImageError("Diese Pixeldaten lassen sich nicht mit JPEG-LS komprimieren.");

    // All strings exist before the threads start, and each thread fills only the one at its own
    // index. The order of the frames therefore does not depend on which is finished first.
    std::vector<std::string> frames(layout.frames);
    parallel_for(layout.frames, [&](std::size_t index) {
        std::vector<std::byte> samples(layout.frame_bytes());
        // The samples are taken without masking or colour conversion, so the photometric
        // interpretation in the data set remains true.
        read_native_samples(file.pixels.value(), index, format, samples);
        // Coding every allocated bit is lossless whatever the unused ones hold, and costs next to nothing.
        frames[index] =
            encode_jpeg_ls(samples, {layout.columns, layout.rows, layout.samples_per_pixel, format.bits_allocated});
    });

    File result{file.meta, file.data, encapsulate(std::move(frames))};
    // The data set and the meta information both name the instance, so both get the same new UID.
    const std::string instance = generate_uid();
    result.meta.set(tag::TransferSyntaxUID, uid::jpeg_ls_lossless);
    result.meta.set(tag::MediaStorageSOPInstanceUID, instance);
    result.data.set(tag::SOPInstanceUID, instance);
    // read_native_samples has interleaved the channels, so the attribute must no longer say that
    // they are separate.
    if (format.planar)
        result.data.set(tag::PlanarConfiguration, 0);
    return result;
}

namespace {

struct DeclaredSize {
    std::uint64_t frames = 1;
    std::uint64_t frame_bytes = 0;
};

// What the header says of the samples, before any of them is read.
DeclaredSize declared_size(const DataSet& header)
{
    // Missing extents are allowed here and give a size of 0, unlike in PixelFormat. Bits are
    // rounded up to whole bytes: 12 become 2 bytes, and 1 becomes 1.
    return {.frames = std::max<std::size_t>(bounded(header, tag::NumberOfFrames, 1, 0, INT32_MAX), 1),
            .frame_bytes = std::uint64_t{bounded(header, tag::Rows, 0, 0, UINT16_MAX)}
                * bounded(header, tag::Columns, 0, 0, UINT16_MAX)
                * std::max<std::size_t>(bounded(header, tag::SamplesPerPixel, 1, 0, 4), 1)
                * ((bounded(header, tag::BitsAllocated, 0, 0, 32) + 7) / 8)};
}

} // namespace

std::uint64_t decode_all_peak_bytes(const File& header)
{
    const auto [frames, frame_bytes] = declared_size(header.data);
    const std::uint64_t samples = frame_bytes * frames;
    const std::string syntax = header.transfer_syntax();
    const std::uint64_t inflated = syntax == uid::deflated_explicit_vr_little_endian ? samples : 0;
    // At most one frame per core is in work, with its coded and its decoded bytes. For 100 frames
    // of 1 MB on 8 cores this adds 16 MB to the 100 MB of samples.
    const std::uint64_t coding =
        is_compressed(syntax) ? 2 * frame_bytes * std::min<std::uint64_t>(frames, core_count()) : 0;
    return samples + inflated + coding;
}

std::uint64_t jpeg_ls_peak_bytes(const DataSet& header)
{
    const auto [frames, frame_bytes] = declared_size(header);
    const std::uint64_t samples = frame_bytes * frames;
    const std::uint64_t coded = samples * 9 / 8;
    const std::uint64_t coding = 2 * frame_bytes * std::min<std::uint64_t>(frames, core_count());
    // The peak comes either while frames are being coded or later, when the coded data exists
    // twice. For 100 frames of 1 MB on 8 cores, that is 112.5 + 16 against 225, so 325 MB with the
    // samples.
    return samples + std::max(coded + coding, 2 * coded);
}

} // namespace tavrinox::dicom
