/*
 * Recognises stored images by their leading bytes, sorts them into X-ray or camera pictures by
 * their virtual path, and turns decoded pixels into what a browser shows. For an X-ray image, the
 * text files beside the stored file decide on inversion; the caller passes that answer as a flag
 * to the step that makes the display pixels. Before decoding, a caller leases memory for the same
 * chain of conversions, so the admission and the encoding here must change together. Nothing is
 * kept between calls.
 */
#include "services/data_sources/dbswin/images.h"

#include <array>
#include <cctype>
#include <utility>

#include "core/images/image_conversion.h"
#include "core/refused_links.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/operations.h"
#include "platform/logging/logging.h"
#include "platform/os/file.h"
#include "platform/os/files.h"
#include "platform/os/inside.h"
#include "platform/text/strings.h"
#include "services/data_sources/dbswin/virtual_paths.h"

namespace tavrinox::dbswin {

namespace {

struct KnownType {
    std::string_view mimetype;
    std::string_view extension;
};

// Read in both directions of use: the lookup of an extension lowers the letters of the MIME type
// first, while the building of a file name compares it as given. Keep the entries in lower case,
// or the first lookup no longer finds them.
constexpr std::array<KnownType, 6> known_types{{
    {"application/dicom", "dcm"},
    {"image/tiff", "tif"},
    {"image/jpeg", "jpg"},
    {"image/png", "png"},
    {"image/bmp", "bmp"},
    {"image/jp2", "jp2"},
}};

// Gives paths one spelling for comparing, so "XrayImg/5/a.XTF" becomes "xrayimg\5\a.xtf". The
// result serves comparisons only and opens no file.
std::string normalized_path_text(std::string_view path)
{
    return text::ascii_lower(text::replace_all(path, "/", "\\"));
}

// The folder must be a whole component with something before it: "x::XrayImg/a.xtf" and
// "c:\xrayimg\a.xtf" match, while "c:\myxrayimg\a.xtf" and a bare "xrayimg\a.xtf" do not. `folder`
// has to be given in lower case, since only the path is lowered.
bool names_folder(std::string_view path, std::string_view folder)
{
    const std::string normalized = normalized_path_text(path);
    const std::string enclosed = std::string{folder} + "\\";
    return text::contains(normalized, "\\" + enclosed) || text::contains(normalized, "::" + enclosed);
}

// A word character of Latin-1 text: letters, accented ones included, digits and the underscore.
bool is_word_byte(unsigned char byte)
{
    // The parameter is unsigned because std::isalnum() is undefined for negative values, which a
    // plain char above 0x7F may have.
    if (std::isalnum(byte) || byte == '_')
        return true;
    if (byte < 0xAA)
        return false;
    // From 0xAA on, these are the ordinal signs, the superscript digits, the micro sign, the
    // fractions and the accented letters. 0xD7 and 0xF7 are left out because they are the
    // multiplication and division signs in the middle of the letters.
    return byte == 0xAA || byte == 0xB2 || byte == 0xB3 || byte == 0xB5 || byte == 0xB9 || byte == 0xBA
        || (byte >= 0xBC && byte <= 0xBE) || (byte >= 0xC0 && byte != 0xD7 && byte != 0xF7);
}

} // namespace

std::string detect_image_mimetype(const os::Blob& content)
{
    const std::string leading = content.read(512);
    const std::size_t count = leading.size();
    const std::string_view bytes = leading;
    const auto begins = [&](std::string_view signature) { return bytes.starts_with(signature); };
    using namespace std::string_view_literals;
    // A DICOM file has a preamble of 128 bytes before its mark. The length is tested first because
    // substr() throws when it starts beyond the end, and a shorter file must simply fall through
    // to the other signatures.
    if (count >= 132 && bytes.substr(128, 4) == "DICM")
        return "application/dicom";
    // DICOM data without the preamble, recognised by a first element (0008,0016) or (0008,0018) in
    // little-endian order. The "sv" suffix matters wherever a signature holds a zero byte: as a
    // plain literal this one would end after "\x08" and match far too much.
    if (begins("\x08\x00\x16\x00"sv) || begins("\x08\x00\x18\x00"sv))
        return "application/dicom";
    // The two byte orders of TIFF, little-endian and big-endian.
    if (begins("II*\x00"sv) || begins("MM\x00*"sv))
        return "image/tiff";
    // Either the signature box of a JP2 file or a bare JPEG 2000 codestream, which starts with its
    // own markers.
    if (begins("\x00\x00\x00\x0cjP  \r\n\x87\n"sv) || begins("\xff\x4f\xff\x51"sv))
        return "image/jp2";
    if (begins("BM"))
        return "image/bmp";
    if (begins("\xff\xd8\xff"sv))
        return "image/jpeg";
    if (begins("\x89PNG\r\n\x1a\n"sv))
        return "image/png";
    return "application/octet-stream";
}

std::string extension_from_mimetype(std::string_view mimetype)
{
    const std::string lower = text::ascii_lower(mimetype);
    for (const KnownType& type : known_types) {
        if (type.mimetype == lower)
            return std::string{type.extension};
    }
    return {};
}

std::string build_original_filename(std::string_view filename_base, std::string_view mimetype)
{
    // Stays when no entry matches, so a file of unknown type still gets a name: "a.xtf" with
    // "application/octet-stream" becomes "a.bin".
    std::string extension = ".bin";
    for (const KnownType& type : known_types) {
        if (type.mimetype == mimetype)
            extension = "." + std::string{type.extension};
    }
    return std::string{file_stem(filename_base)} + extension;
}

bool is_xray_virtual_path(std::string_view virtual_path)
{
    return names_folder(virtual_path, "xrayimg");
}

bool is_vid_virtual_path(std::string_view virtual_path)
{
    return names_folder(virtual_path, "vidimg");
}

bool is_dbswin_legacy_path(std::string_view path)
{
    const std::string normalized = normalized_path_text(path);
    return normalized.ends_with(".xtf") || normalized.ends_with(".vtf");
}

std::string read_dbswin_sidecars(const os::Path& practice_folder, const os::Path& image_path)
{
    if (image_path.empty())
        return {};
    const std::string base{file_stem(os::utf8_of(image_path.filename()))};
    std::vector<std::string> texts;
    // The last ending has no dot in front: for "a.xtf" the names tried are "a.im0" to "a.imo" and
    // then "aimo.imo". The order of this list is the order of the joined text.
    for (const std::string_view ending : {".im0", ".im1", ".im2", ".ima", ".imo", "imo.imo"}) {
        const os::Path candidate = os::join_ignoring_case(image_path.parent_path(), {base + std::string{ending}});
        // Most endings are normally absent for an image, so a missing file is passed over without
        // a log line.
        if (!os::path_exists(candidate))
            continue;
        try {
            // Opening goes through the practice folder, not just the path, so a sidecar that leads
            // out of it is refused before a byte is read. The specific handler below must stay
            // ahead of the general one, which would otherwise take its exception too.
            texts.push_back(
                os::Blob(os::open_inside(practice_folder, candidate, "Pfad außerhalb des DBSWIN-Archivs")).read());
        } catch (const os::OutsideFolderError& error) {
            log_refused_link(error);
        } catch (const std::exception& error) {
            logging::debug("DBSWIN Sidecar konnte nicht gelesen werden: {}: {}", os::utf8_of(candidate), error.what());
        }
    }
    return text::join(texts, "\n");
}

bool sidecar_has_invert(std::string_view latin1_text)
{
    const std::string lower = text::ascii_lower(latin1_text);
    constexpr std::string_view word = "invert";
    // The search goes on after a rejected hit: in "inverted invert" the first hit fails because
    // "e" follows it, and the second one, at the end of the text, counts.
    for (auto position = lower.find(word); position != std::string::npos; position = lower.find(word, position + 1)) {
        const bool starts_word = position == 0 || !is_word_byte(static_cast<unsigned char>(lower[position - 1]));
        const std::size_t end = position + word.size();
        const bool ends_word = end == lower.size() || !is_word_byte(static_cast<unsigned char>(lower[end]));
        if (starts_word && ends_word)
            return true;
    }
    return false;
}

bool should_invert_image(std::string_view virtual_path, const os::Path& practice_folder, const os::Path& original_file)
{
    // The camera test comes first, so a path that names both folders is not inverted. The sidecars
    // are read only for an X-ray image whose stored file is known, which spares the file access
    // for the others.
    if (is_vid_virtual_path(virtual_path) || !is_xray_virtual_path(virtual_path) || original_file.empty())
        return false;
    return sidecar_has_invert(read_dbswin_sidecars(practice_folder, original_file));
}

imaging::Image display_pixels(imaging::Image image, bool invert)
{
    // Deep grey is reduced to 8 bits before the inversion, so the inversion works on the stretched
    // values that are shown. Swapping the two steps would change the rounding.
    image =
        imaging::is_deep(image.mode()) ? imaging::stretch_to_grey8(image) : imaging::to_grey_or_rgb(std::move(image));
    if (invert)
        imaging::invert(image);
    return image;
}

imaging::Mode display_mode(imaging::Mode mode)
{
    // Must agree with display_pixels(), since admit_display() leases memory by this answer before
    // any pixels exist.
    return imaging::is_deep(mode) || mode == imaging::Mode::grey8 ? imaging::Mode::grey8 : imaging::Mode::rgb;
}

MemoryBudget::Lease admit_display(std::uint64_t decoding_bytes, imaging::Mode mode, std::size_t width,
                                  std::size_t height, std::optional<TargetFormat> output_format)
{
    // The list of modes follows the pixels through image_to_display_stream(): as decoded, then as
    // shown. Without an output format only these two steps are counted and no encoded file.
    const imaging::Mode shown = display_mode(mode);
    if (!output_format)
        return admit_conversion(decoding_bytes, width, height, {mode, shown}, std::nullopt);
    if (output_format == TargetFormat::webp)
        return admit_conversion(decoding_bytes, width, height, {mode, shown}, imaging::Format::webp);
    // JPEG has one step more than the others, because the encoder gets RGB even when the display
    // pixels are grey. A deep grey image thus counts as deep, grey8 and RGB.
    if (output_format == TargetFormat::jpg)
        return admit_conversion(decoding_bytes, width, height, {mode, shown, imaging::Mode::rgb},
                                imaging::Format::jpeg);
    return admit_conversion(decoding_bytes, width, height, {mode, shown}, imaging::Format::png);
}

EncodedImage image_to_display_stream(imaging::Image image, TargetFormat output_format, bool invert)
{
    // Each encoded file is handed to keep_in_decoding_budget(), so its bytes stay counted after
    // the pixels are gone.
    image = display_pixels(std::move(image), invert);
    if (output_format == TargetFormat::webp)
        return {imaging::keep_in_decoding_budget(imaging::encode_webp(image, 90)), "image/webp", "webp"};
    if (output_format == TargetFormat::jpg)
        return {imaging::keep_in_decoding_budget(imaging::encode_jpeg(imaging::to_rgb(std::move(image)), 92)),
                "image/jpeg", "jpg"};
    return {imaging::keep_in_decoding_budget(imaging::encode_png(image)), "image/png", "png"};
}

} // namespace tavrinox::dbswin
