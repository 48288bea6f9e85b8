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
bool needs_stretching(const Image& image, TargetFormat target_format)
{
    return image.mode() == Mode::grey_float && target_format != TargetFormat::tif;
}

} // namespace

ImageResult convert_image_result(const ImageResult& result, std::optional<TargetFormat> target)
{
    if (!target)
        return result;
    const std::string mimetype = result.mimetype.empty() ? "application/octet-stream" : result.mimetype;
    const std::string filename = result.filename.empty() ? "image" : result.filename;

    if (is_dicom_result(mimetype, filename))
        return target == TargetFormat::dicom ? result : convert_dicom_bytes(result.stream, filename, *target);
    if (target == TargetFormat::dicom)
        throw ValueError(
            "Dieses Bild liegt nicht als DICOM vor und kann nicht verlustfrei als DICOM ausgegeben werden.");
    if (!is_tiff_result(mimetype, filename) && is_browser_image_result(mimetype, filename)
        && target_format_matches_source(*target, mimetype, filename))
        return stream_result(result.stream, mimetype, filename);
    return convert_raster_image_bytes(result.stream, filename, *target);
}

ImageResult convert_dicom_bytes(const os::Blob& data, std::string_view source_filename, TargetFormat target_format)
{
    return save_raster_image_result(render_dicom(dicom::File::read(data)), source_filename, target_format);
}

ImageResult convert_raster_image_bytes(const os::Blob& data, std::string_view source_filename,
                                       TargetFormat target_format)
{
    return save_raster_image_result(normalize_raster_image(imaging::decode(data)), source_filename, target_format);
}

Image normalize_raster_image(Image img)
{
    if (img.mode() != Mode::grey16 && img.mode() != Mode::grey32)
        return imaging::flatten_onto_white(std::move(img));
    const imaging::ValueRange range = imaging::value_range(img);
    if (range.highest > range.lowest)
        return imaging::stretch_to_grey8(img);
    Image flat{Mode::grey8, img.width(), img.height()};
    std::ranges::fill(flat.bytes(), static_cast<std::uint8_t>(std::clamp(range.lowest * (255.0 / 65535), 0.0, 255.0)));
    return flat;
}

ImageResult save_raster_image_result(const Image& img, std::string_view source_filename, TargetFormat target_format)
{
    if (needs_stretching(img, target_format))
        return save_raster_image_result(imaging::stretch_to_grey8(img), source_filename, target_format);
    const std::string name = base_name(source_filename);
    switch (target_format) {
    case TargetFormat::png:
        if (img.mode() == Mode::cmyk)
            return save_raster_image_result(imaging::to_rgb(img.clone()), source_filename, target_format);
        return bytes_result(imaging::encode_png(img), "image/png", name + ".png");
    case TargetFormat::tif:
        return bytes_result(imaging::encode_tiff(img, imaging::TiffCompression::deflate), "image/tiff", name + ".tif");
    case TargetFormat::jpg:
        return bytes_result(imaging::encode_jpeg(img, jpeg_quality), "image/jpeg", name + ".jpg");
    case TargetFormat::webp:
        return bytes_result(imaging::encode_webp(img, webp_quality), "image/webp", name + ".webp");
    case TargetFormat::dicom:
        break;
    }
    throw ValueError("Nicht unterstütztes Zielformat: dicom");
}

} // namespace tavrinox
