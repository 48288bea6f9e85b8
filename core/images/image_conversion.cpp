/*
 * Converts stored images into a requested format within a shared memory budget.
 * convert_image_result() chooses between handing the bytes on, rendering DICOM and decoding a
 * raster image. The two converting routes first work out the size and mode of the picture, take a
 * lease for the expected peak, and only then decode, normalise where needed and encode. The
 * encoded file is itself kept in the budget after the conversion's own lease has ended.
 */
#include "core/images/image_conversion.h"

#include <algorithm>
#include <utility>

#include "core/images/dicom_rendering.h"
#include "platform/dicom/file.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/operations.h"
#include "platform/text/windows_path.h"

namespace tavrinox {

namespace {

using imaging::Image;
using imaging::Mode;

constexpr int jpeg_quality = 95;
constexpr int webp_quality = 88;

std::string base_name(std::string_view filename)
{
    namespace path = text::windows_path;
    return path::without_extension(path::file_name(filename.empty() ? "image" : filename));
}

// Floating-point grey fits only into TIFF. Clipping it would blacken or burn out most pictures, so it is stretched.
bool needs_stretching(Mode mode, TargetFormat target_format)
{
    return mode == Mode::grey_float && target_format != TargetFormat::tif;
}

imaging::Format encoded_format(TargetFormat target_format)
{
    switch (target_format) {
    case TargetFormat::jpg:
        return imaging::Format::jpeg;
    case TargetFormat::png:
        return imaging::Format::png;
    case TargetFormat::tif:
        return imaging::Format::tiff;
    case TargetFormat::webp:
    case TargetFormat::dicom:
        break;
    }
    // The answer for DICOM only goes into the memory estimate, since save_raster_image_result()
    // throws for that target before it encodes anything.
    return imaging::Format::webp;
}

// What normalize_raster_image() and save_raster_image_result() make of an image of `mode`.
Mode normalized_mode(Mode mode, TargetFormat target_format)
{
    // This has to follow changes in the functions that it predicts, or the lease is sized for the
    // wrong image. Floating-point grey counts as 8-bit grey for PNG but stays as it is for TIFF,
    // and RGBA counts as RGB.
    if (mode == Mode::grey16 || mode == Mode::grey32 || needs_stretching(mode, target_format))
        return Mode::grey8;
    return mode == Mode::grey_alpha || mode == Mode::rgba ? Mode::rgb : mode;
}

// Room for the whole of a conversion to `target_format`, from the decoded samples to the encoded file.
MemoryBudget::Lease admit_conversion_to(TargetFormat target_format, std::uint64_t decoding_bytes, Mode mode,
                                        std::size_t width, std::size_t height)
{
    return tavrinox::admit_conversion(decoding_bytes, width, height, {mode, normalized_mode(mode, target_format)},
                                      encoded_format(target_format));
}

// The file goes on living after the conversion, until its reader has it, and keeps its part of the room so long.
ImageResult encoded_result(std::string data, std::string mimetype, std::string filename)
{
    return stream_result(imaging::keep_in_decoding_budget(std::move(data)), std::move(mimetype), std::move(filename));
}

} // namespace

MemoryBudget::Lease admit_conversion(std::uint64_t decoding_bytes, std::size_t width, std::size_t height,
                                     std::initializer_list<Mode> modes, std::optional<imaging::Format> encoded)
{
    std::uint64_t peak = decoding_bytes;
    // Points into the caller's list, which lives until the call is over.
    const Mode* previous = nullptr;
    for (const Mode& mode : modes) {
        // The first mode is the decoded image, which `decoding_bytes` already covers, so it adds
        // nothing. For 1000 by 800 pixels, {grey16, grey8} adds 800,000 bytes for the second image
        // and {rgb, rgb} adds none. The product is taken in 64 bits so that it does not wrap where
        // std::size_t is narrower.
        if (previous && mode != *previous)
            peak += std::uint64_t{width} * height * bytes_per_pixel(mode);
        previous = &mode;
    }
    // The encoder works on the last image of the list, so an empty list leaves nothing to count
    // for it.
    if (encoded && previous)
        peak += imaging::encoding_bytes(*encoded, *previous, width, height);
    return imaging::decoding_budget().admit(peak);
}

ImageResult convert_image_result(const ImageResult& result, std::optional<TargetFormat> target)
{
    if (!target)
        return result;
    // "application/octet-stream" and "image" match no format, so a source without any type
    // information ends at the raster decoder, which goes by content.
    const std::string mimetype = result.mimetype.empty() ? "application/octet-stream" : result.mimetype;
    const std::string filename = result.filename.empty() ? "image" : result.filename;

    if (is_dicom_result(mimetype, filename))
        return target == TargetFormat::dicom ? result : convert_dicom_bytes(result.stream, filename, *target);
    if (target == TargetFormat::dicom)
        throw ValueError(
            "Dieses Bild liegt nicht als DICOM vor und kann nicht verlustfrei als DICOM ausgegeben werden.");
    // Bytes already in the wanted browser format are not encoded again. TIFF is always decoded,
    // even when TIFF is the target.
    if (!is_tiff_result(mimetype, filename) && is_browser_image_result(mimetype, filename)
        && target_format_matches_source(*target, mimetype, filename))
        return stream_result(result.stream, mimetype, filename);
    return convert_raster_image_bytes(result.stream, filename, *target);
}

ImageResult convert_dicom_bytes(const os::Blob& data, std::string_view source_filename, TargetFormat target_format)
{
    const dicom::File file = dicom::File::read(data);
    // The plan needs only the layout, so a picture too large for the budget is refused before its
    // samples are decoded. `room` is never read but must stay a named variable: a temporary would
    // give the lease back before rendering starts.
    const RenderingPlan plan = plan_rendering(file);
    const MemoryBudget::Lease room =
        admit_conversion_to(target_format, plan.peak_bytes, plan.mode, plan.width, plan.height);
    return save_raster_image_result(render_dicom(file), source_filename, target_format);
}

ImageResult convert_raster_image_bytes(const os::Blob& data, std::string_view source_filename,
                                       TargetFormat target_format)
{
    // Probing supplies the mode and size for the lease ahead of decode(), and the lease then lasts
    // until the encoded result is made.
    const imaging::ImageInfo info = imaging::probe(data);
    const MemoryBudget::Lease room = admit_conversion_to(target_format, imaging::decoding_bytes(data, info),
                                                         imaging::decoded_mode(info), info.width, info.height);
    return save_raster_image_result(normalize_raster_image(imaging::decode(data)), source_filename, target_format);
}

Image normalize_raster_image(Image img)
{
    if (img.mode() != Mode::grey16 && img.mode() != Mode::grey32)
        return imaging::flatten_onto_white(std::move(img));
    const imaging::ValueRange range = imaging::value_range(img);
    // With one value throughout there is nothing to stretch, so the value's place on the 16-bit
    // scale sets the grey: 0 stays black, 65535 becomes 255, and 32-bit values outside that scale
    // are clamped.
    if (range.highest > range.lowest)
        return imaging::stretch_to_grey8(img);
    Image flat{Mode::grey8, img.width(), img.height()};
    std::ranges::fill(flat.bytes(), static_cast<std::uint8_t>(std::clamp(range.lowest * (255.0 / 65535), 0.0, 255.0)));
    return flat;
}

ImageResult save_raster_image_result(const Image& img, std::string_view source_filename, TargetFormat target_format)
{
    if (needs_stretching(img.mode(), target_format))
        return save_raster_image_result(imaging::stretch_to_grey8(img), source_filename, target_format);
    const std::string name = base_name(source_filename);
    switch (target_format) {
    case TargetFormat::png:
        // The encoder cannot store CMYK as PNG, so a converted copy goes through this method once
        // more and then reaches the encoder as RGB.
        if (img.mode() == Mode::cmyk)
            return save_raster_image_result(imaging::to_rgb(img.clone()), source_filename, target_format);
        return encoded_result(imaging::encode_png(img), "image/png", name + ".png");
    case TargetFormat::tif:
        return encoded_result(imaging::encode_tiff(img, imaging::TiffCompression::deflate), "image/tiff",
                              name + ".tif");
    case TargetFormat::jpg:
        return encoded_result(imaging::encode_jpeg(img, jpeg_quality), "image/jpeg", name + ".jpg");
    case TargetFormat::webp:
        return encoded_result(imaging::encode_webp(img, webp_quality), "image/webp", name + ".webp");
    case TargetFormat::dicom:
        break;
    }
    throw ValueError("Nicht unterstütztes Zielformat: dicom");
}

} // namespace tavrinox
