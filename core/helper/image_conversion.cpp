/*
 * Converts image results into a requested format and wraps raster images as DICOM.
 * convert_image_result() picks the route by MIME type and file ending: DICOM sources are rendered,
 * raster sources are decoded and normalised, and both routes meet in save_raster_image_result(),
 * which encodes the picture and names it. A browser picture that already has the requested format
 * skips decoding. convert_image_to_dicom() is a separate path from raster bytes to a DICOM file.
 * No state is kept between calls.
 */
#include "core/helper/image_conversion.h"

#include "platform/dicom/file.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/operations.h"
#include "platform/logging/logging.h"
#include "platform/text/dates.h"
#include "platform/text/strings.h"
#include "platform/text/windows_path.h"

#include <algorithm>
#include <utility>

namespace tavrinox {

namespace {

using imaging::Image;
using imaging::Mode;

constexpr int jpeg_quality = 95;
constexpr int webp_quality = 88;

// The MIME type must equal an entry as a whole, so "image/png; q=1" matches none and the file
// ending has to decide. Only the two inputs are lowered, so entries in the lists must be written
// in lower case.
bool matches(std::string_view mimetype, std::initializer_list<std::string_view> mimetypes, std::string_view filename,
             std::initializer_list<std::string_view> endings)
{
    const std::string name = text::ascii_lower(filename);
    return std::ranges::count(mimetypes, text::ascii_lower(mimetype)) != 0
        || std::ranges::any_of(endings, [&](std::string_view ending) { return name.ends_with(ending); });
}

// "hand.tif" gives "hand", to which save_raster_image_result() adds the ending of the new format.
std::string base_name(std::string_view filename)
{
    namespace path = text::windows_path;
    return path::without_extension(path::file_name(filename.empty() ? "image" : filename));
}

// Floating-point grey fits only into TIFF. Clipping it would blacken or burn out most pictures, so it is stretched.
bool needs_stretching(const Image& image, TargetFormat target_format)
{
    return image.mode() == Mode::GreyFloat && target_format != TargetFormat::Tif;
}

std::string wrap_as_dicom(const Image& image, const DicomPatient& patient)
{
    namespace tag = dicom::tag;
    dicom::File file = dicom::File::from_image(image, dicom::uid::secondary_capture_image_storage);
    // The clock is read once for all four fields, so date and time cannot come from different
    // sides of midnight.
    const text::DateTime now = text::local_now();
    for (const dicom::Tag date : {tag::StudyDate, tag::ContentDate})
        file.data.set(date, text::format_datetime(now, "%Y%m%d"));
    for (const dicom::Tag time : {tag::StudyTime, tag::ContentTime})
        file.data.set(time, text::format_datetime(now, "%H%M%S"));
    file.data.set(tag::Modality, "XC");
    file.data.set(tag::ConversionType, "WSD");
    file.data.set(tag::PatientName, patient.name);
    file.data.set(tag::PatientID, patient.id);
    file.data.set(tag::PatientBirthDate, "");
    file.data.set(tag::PatientSex, "");
    return file.write();
}

} // namespace

bool is_dicom_result(std::string_view mimetype, std::string_view filename)
{
    return matches(mimetype, {"application/dicom", "application/dicom+json"}, filename, {".dcm", ".dicom"});
}

bool is_tiff_result(std::string_view mimetype, std::string_view filename)
{
    return matches(mimetype, {"image/tiff", "image/tif"}, filename, {".tif", ".tiff"});
}

bool is_browser_image_result(std::string_view mimetype, std::string_view filename)
{
    return matches(mimetype, {"image/jpeg", "image/png", "image/webp"}, filename, {".jpg", ".jpeg", ".png", ".webp"});
}

bool target_format_matches_source(TargetFormat target_format, std::string_view mimetype, std::string_view filename)
{
    switch (target_format) {
    case TargetFormat::Jpg:
        return matches(mimetype, {"image/jpeg"}, filename, {".jpg", ".jpeg"});
    case TargetFormat::Png:
        return matches(mimetype, {"image/png"}, filename, {".png"});
    case TargetFormat::Webp:
        return matches(mimetype, {"image/webp"}, filename, {".webp"});
    case TargetFormat::Tif:
        return is_tiff_result(mimetype, filename);
    // DICOM never counts as a match here; convert_image_result() settles that target before it
    // asks.
    case TargetFormat::Dicom:
        break;
    }
    return false;
}

ImageResult convert_image_result(const ImageResult& result, std::optional<TargetFormat> target)
{
    // The result goes back as it is, so an empty MIME type or file name stays empty. The defaults
    // below serve only the conversion.
    if (!target)
        return result;
    const std::string mimetype = result.mimetype.empty() ? "application/octet-stream" : result.mimetype;
    const std::string filename = result.filename.empty() ? "image" : result.filename;

    // This test has to come before the next one: past it, a request for DICOM can only concern a
    // source that is not DICOM.
    if (is_dicom_result(mimetype, filename))
        return target == TargetFormat::Dicom ? result : convert_dicom_bytes(result.stream, filename, *target);
    if (target == TargetFormat::Dicom)
        throw ValueError(
            "Dieses Bild liegt nicht als DICOM vor und kann nicht verlustfrei als DICOM ausgegeben werden.");
    // Passing the bytes on spares JPEG and WebP a second lossy encoding. A sign of TIFF wins over
    // a sign of a browser format, so "image/png" with the name "scan.tif" is decoded even when PNG
    // is wanted.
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
    if (img.mode() != Mode::Grey16 && img.mode() != Mode::Grey32)
        return imaging::flatten_onto_white(std::move(img));
    const imaging::ValueRange range = imaging::value_range(img);
    // A picture of one single value has no range to stretch. It is filled with that value taken
    // from the 16-bit scale: 32768 * (255.0 / 65535) is about 127.5 and is cut to 127. The clamp
    // matters for 32-bit grey, where 70000 would give 272 and not fit a byte.
    if (range.highest > range.lowest)
        return imaging::stretch_to_grey8(img);
    Image flat{Mode::Grey8, img.width(), img.height()};
    std::ranges::fill(flat.bytes(), static_cast<std::uint8_t>(std::clamp(range.lowest * (255.0 / 65535), 0.0, 255.0)));
    return flat;
}

ImageResult save_raster_image_result(const Image& img, std::string_view source_filename, TargetFormat target_format)
{
    // The stretched image is 8-bit grey, so the second call passes this test and the recursion
    // ends.
    if (needs_stretching(img, target_format))
        return save_raster_image_result(imaging::stretch_to_grey8(img), source_filename, target_format);
    const std::string name = base_name(source_filename);
    switch (target_format) {
    case TargetFormat::Png:
        // PNG has no CMYK colour type. The conversion gets a clone because `img` is const and
        // stays with the caller.
        if (img.mode() == Mode::Cmyk)
            return save_raster_image_result(imaging::to_rgb(img.clone()), source_filename, target_format);
        return bytes_result(imaging::encode_png(img), "image/png", name + ".png");
    case TargetFormat::Tif:
        return bytes_result(imaging::encode_tiff(img, imaging::TiffCompression::Deflate), "image/tiff", name + ".tif");
    case TargetFormat::Jpg:
        return bytes_result(imaging::encode_jpeg(img, jpeg_quality), "image/jpeg", name + ".jpg");
    case TargetFormat::Webp:
        return bytes_result(imaging::encode_webp(img, webp_quality), "image/webp", name + ".webp");
    case TargetFormat::Dicom:
        break;
    }
    // Only DICOM gets here. convert_image_result() never passes it on, but a direct caller of the
    // two byte converters gets this error after the source has been decoded.
    throw ValueError("Nicht unterstütztes Zielformat: dicom");
}

std::string convert_image_to_dicom(const os::Blob& image_bytes, const DicomPatient& patient)
{
    try {
        return wrap_as_dicom(imaging::to_grey_or_rgb(imaging::decode(image_bytes)), patient);
    } catch (const std::exception& error) {
        logging::error("Fehler bei PNG->DICOM Konvertierung: {}", error.what());
        // A bare throw keeps the type of the exception, so callers can still tell an
        // imaging::ImageError from others.
        throw;
    }
}

} // namespace tavrinox
