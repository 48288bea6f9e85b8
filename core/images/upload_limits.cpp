/*
 * Estimates from the headers what an upload expands to, and can then decode it on trial. The size
 * check and the memory estimate both look at the first bytes: a known raster format is probed as
 * such, anything else is read as a DICOM header. The numbers then go through the same arithmetic
 * for both kinds. The trial decoding chooses by file name instead and throws away the pixels,
 * since only its exceptions matter.
 */
#include "core/images/upload_limits.h"

#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "platform/dicom/file.h"
#include "platform/dicom/pixels.h"
#include "platform/dicom/tags.h"
#include "platform/dicom/uids.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/image.h"
#include "platform/text/strings.h"

namespace tavrinox {

namespace {

std::uint64_t whole_number(const dicom::DataSet& data, dicom::Tag tag, std::uint64_t fallback)
{
    const std::optional<dicom::Value> value = data.get(tag);
    const std::optional<double> number = value ? value->number() : std::nullopt;
    return number && *number >= 1 && *number < 1e15 ? static_cast<std::uint64_t>(*number) : fallback;
}

} // namespace

std::optional<std::string> upload_size_refusal(std::uint64_t frames, std::uint64_t width, std::uint64_t height,
                                               std::uint64_t file_size)
{
    // Dividing avoids a product that could overflow: at height 20,000 the quotient is 5,000, so
    // width 5,001 is refused. What passes has at most 100,000,000 pixels, so the multiplication
    // below cannot overflow either. A height of 0 divides as 1.
    if (width > max_uploaded_frame_pixels / std::max<std::uint64_t>(height, 1)) {
        return fmt::format("Das Bild ist mit {} x {} Bildpunkten zu groß: Angenommen werden höchstens {} Megapixel.",
                           width, height, max_uploaded_frame_pixels / 1'000'000);
    }
    const std::uint64_t frame_pixels = width * height;
    const std::uint64_t allowed_pixels = std::max<std::uint64_t>(file_size, 1) * max_pixels_per_file_byte;
    // A file of 1,000 bytes may give 1,000,000 pixels. With frames of 512 x 512 = 262,144 pixels
    // the quotient is 3, so a fourth frame is refused. An empty file counts as one byte.
    if (frames > allowed_pixels / std::max<std::uint64_t>(frame_pixels, 1)) {
        return fmt::format("Die Datei ist als Bild nicht glaubwürdig: Sie gäbe mehr als das {}-Fache ihrer Größe an "
                           "Bildpunkten und wird nicht angenommen.",
                           max_pixels_per_file_byte);
    }
    return std::nullopt;
}

std::optional<std::string> upload_size_refusal(const os::Blob& file)
{
    try {
        if (imaging::detect_format(file.read(12))) {
            const imaging::ImageInfo info = imaging::probe_header(file);
            return upload_size_refusal(info.frame_count, info.width, info.height, file.size());
        }
        const dicom::File header = dicom::File::read_header(file, dicom::Preamble::optional);
        const dicom::DataSet& data = header.data;
        // Without Columns or Rows the frame counts as 0 pixels; a missing NumberOfFrames means one
        // frame.
        return upload_size_refusal(whole_number(data, dicom::tag::NumberOfFrames, 1),
                                   whole_number(data, dicom::tag::Columns, 0), whole_number(data, dicom::tag::Rows, 0),
                                   file.size());
    } catch (const imaging::ImageError&) {
        return std::nullopt;
    }
}

std::uint64_t upload_peak_bytes(const os::Blob& file)
{
    try {
        if (imaging::detect_format(file.read(12))) {
            const imaging::ImageInfo info = imaging::probe_header(file);
            const std::uint64_t pixels = std::uint64_t{info.width} * info.height;
            const imaging::Mode mode = imaging::decoded_mode(info);
            // The decoded samples, an 8-bit copy of every channel on the way to grey, and the grey picture that
            // goes into the DICOM file beside the file itself.
            return imaging::decoding_bytes(file, info) + pixels * imaging::bytes_per_pixel(mode) + 3 * pixels;
        }
        const dicom::File header = dicom::File::read_header(file, dicom::Preamble::optional);
        const dicom::DataSet& data = header.data;
        // Bits are rounded up to whole bytes: 12 allocated bits take (12 + 7) / 8 = 2. A frame of
        // 512 x 512 with one such sample takes 524,288 bytes.
        const std::uint64_t frame_bytes = whole_number(data, dicom::tag::Columns, 0)
            * whole_number(data, dicom::tag::Rows, 0) * whole_number(data, dicom::tag::SamplesPerPixel, 1)
            * ((whole_number(data, dicom::tag::BitsAllocated, 8) + 7) / 8);
        const std::string syntax = header.transfer_syntax();
        // Compressed pixels are counted at the size of the file, others at their full size. Ten
        // uncompressed frames of 524,288 bytes store 5,242,880, and with one decoded frame the
        // result is 5,767,168.
        const std::uint64_t stored = dicom::is_compressed(syntax)
            ? file.size()
            : frame_bytes * whole_number(data, dicom::tag::NumberOfFrames, 1);
        const std::uint64_t inflated = syntax == dicom::uid::deflated_explicit_vr_little_endian ? stored : 0;
        return inflated + frame_bytes + stored;
    } catch (const std::exception&) {
        return 0;
    }
}

void check_upload_decodes(const os::Blob& file, std::string_view filename)
{
    if (!text::lower(filename).ends_with(".dcm")) {
        imaging::decode(file);
        return;
    }
    const dicom::PixelDecoder decoder{dicom::File::read(file)};
    const std::size_t frame_bytes = decoder.layout().frame_bytes();
    // Taken before the buffer is allocated and held until the function returns, so the frame stays
    // within the budget for as long as it exists.
    const MemoryBudget::Lease lease = imaging::lease_for_decoding(frame_bytes);
    // In words of the widest sample, so that the frame is aligned for every sample type.
    std::vector<std::uint32_t> frame((frame_bytes + sizeof(std::uint32_t) - 1) / sizeof(std::uint32_t));
    // Rounding up to words can make the buffer longer than a frame: 5 bytes need 2 words, which
    // are 8 bytes. The decoder gets exactly the frame's bytes. One buffer serves all frames, so
    // their number does not raise the memory needed for decoded pixels.
    const std::span<std::byte> target = std::as_writable_bytes(std::span{frame}).first(frame_bytes);
    for (std::size_t index = 0; index < decoder.layout().frames; ++index)
        decoder.decode_frame(index, target);
}

} // namespace tavrinox
