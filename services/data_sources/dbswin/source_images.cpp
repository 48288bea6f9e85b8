// The image operations of the DBSWIN source: streams, thumbnails, metadata and viewer capabilities.

#include <array>
#include <utility>

#include "core/images/dicom_rendering.h"
#include "core/images/image_format.h"
#include "platform/crypto/digest.h"
#include "platform/dicom/file.h"
#include "platform/errors.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/operations.h"
#include "platform/logging/logging.h"
#include "platform/os/file.h"
#include "platform/text/code_pages.h"
#include "platform/text/strings.h"
#include "services/data_sources/dbswin/images.h"
#include "services/data_sources/dbswin/labels.h"
#include "services/data_sources/dbswin/models.h"
#include "services/data_sources/dbswin/source.h"
#include "services/data_sources/dbswin/stored_previews.h"
#include "services/data_sources/dbswin/virtual_paths.h"

namespace tavrinox::dbswin {

namespace {

// Turns a virtual image path into bytes, a thumbnail, metadata or viewer hints, with errors left
// to the caller except where a method catches them. The stream, thumbnail and metadata methods
// share one path: take the opened database, resolve the virtual path below its practice folder,
// sniff the MIME type from the content, and ask whether the picture must be inverted. Pixels are
// decoded only where a conversion or a rendered thumbnail needs them, under a memory lease that
// the caller holds until the result is encoded. Thumbnails come first from the preview in the
// database and only then from the file. Cache keys end in an identity of the content, so changed
// content gets a new key.
constexpr std::string_view dicom_type = "application/dicom";
constexpr std::size_t thumbnail_side = 300;
// Used for both kinds of JPEG made here: the re-encoded BMP preview and the thumbnail rendered
// from the file.
constexpr int thumbnail_quality = 85;

// UPPER on both sides makes the match ignore letter case. ROWS 1 without an ORDER BY leaves it to
// the database which row answers when several carry the same name.
const std::string stored_preview_query = "SELECT kleinbild\nFROM xrayvideo\nWHERE UPPER(orgfile) = UPPER(?)\nROWS 1";
// get_metadata() reads these columns by position (0 subtyp, 1 sekobjekte, 2 objclass), so a change
// of their order must be made there too.
const std::string classification_query =
    "SELECT subtyp, sekobjekte, objclass\nFROM xrayvideo\nWHERE UPPER(orgfile) = UPPER(?)\nROWS 1";

// Whether `orgfile` can be compared with the column at all; Firebird refuses longer or foreign texts.
bool is_comparable_orgfile(const std::string& orgfile)
{
    // The length is counted in characters, not bytes: "ü" is two bytes in UTF-8 but counts as one.
    // A name of exactly the column's length still passes. Callers treat a refusal like a recording
    // without a row and send no query.
    return !orgfile.empty()
        && text::count_code_points(orgfile) <= dbswin_schema().table("xrayvideo").column("orgfile").length
        && text::to_windows_1252(orgfile);
}

// The stored file's pixels: a DICOM file rendered from its lowest to its highest value, anything else decoded.
// Before any pixel is decoded, the room for all that is done with them is admitted from what the header tells, and
// held in `room` for the caller.
imaging::Image decode_original(const os::Blob& content, std::string_view mimetype,
                               std::optional<TargetFormat> output_format, MemoryBudget::Lease& room)
{
    // The preamble is optional, so DICOM files without the leading 128 bytes and "DICM" mark are
    // read as well.
    if (mimetype == dicom_type) {
        return reading_data([&] {
            const dicom::File dicom_file = dicom::File::read(content, dicom::Preamble::optional);
            const RenderingPlan plan = plan_rendering(dicom_file);
            // Must stay ahead of render_dicom(): the lease is what keeps an oversized picture from
            // being rendered before its memory is granted. Assigning it to the caller's variable
            // lets it outlive this function, as the returned pixels do.
            room = admit_display(plan.peak_bytes, plan.mode, plan.width, plan.height, output_format);
            return render_dicom(dicom_file);
        });
    }
    const imaging::ImageInfo info = imaging::probe(content);
    room = admit_display(imaging::decoding_bytes(content, info), imaging::decoded_mode(info), info.width, info.height,
                         output_format);
    return imaging::decode(content);
}

// The legacy flag is judged by the real file that was found, the source kind by the virtual path
// that was asked for. `invert_applied` tells the viewer whether the bytes it receives are already
// inverted, so it must describe the stream actually sent.
Json viewer_hints(bool invert_applied, const std::string& mimetype, const os::Path& original,
                  const std::string& virtual_path)
{
    return {{"invert_applied", invert_applied},
            {"source_mimetype", mimetype},
            {"legacy_dbswin", is_dbswin_legacy_path(os::utf8_of(original))},
            {"source_kind", is_xray_virtual_path(virtual_path) ? "xray" : "photo"}};
}

struct ImageSize {
    std::size_t width = 0;
    std::size_t height = 0;
    bool is_colour = false;
};

// Reads only the header, so metadata costs no pixel decoding and needs no memory lease.
ImageSize size_of_original(const os::Blob& content, std::string_view mimetype)
{
    if (mimetype == dicom_type) {
        const auto header = dicom::File::read_header(content, dicom::Preamble::optional);
        return reading_data([&] {
            // A missing Columns or Rows gives 0 rather than an error, and a missing
            // SamplesPerPixel counts as 1, which means grey.
            return ImageSize{.width = static_cast<std::size_t>(header.data.integer(dicom::tag::Columns, 0)),
                             .height = static_cast<std::size_t>(header.data.integer(dicom::tag::Rows, 0)),
                             .is_colour = header.data.integer(dicom::tag::SamplesPerPixel, 1) == 3};
        });
    }
    const imaging::ImageInfo info = imaging::probe(content);
    // A palette picture ("P") counts as colour even if its palette holds only greys, because the
    // palette is not looked at.
    return {.width = info.width,
            .height = info.height,
            .is_colour = info.mode == "RGB" || info.mode == "RGBA" || info.mode == "P"};
}

} // namespace

// An exact, case-sensitive prefix test that touches neither database nor files, so it also answers
// before initialize().
bool DbswinSource::can_handle_path(const std::string& path) const
{
    return path.starts_with(virtual_prefix);
}

ImageResult DbswinSource::get_image_stream(const std::string& path, const RequestedFormat& format)
{
    // The temporary shared pointer lives until the end of this statement, which is enough because
    // pr1_path() returns the path by value.
    const os::Path practice = pr1_path(opened().get());
    const ResolvedImage image = resolve_dbswin_virtual_path(practice, path);
    const std::string mimetype = detect_image_mimetype(image.content);
    const std::string base_name = os::utf8_of(image.base_path.filename());
    const bool invert = should_invert_image(path, practice, image.original_path);

    // These types are re-encoded even when no format was requested. A JPEG that needs no inversion
    // and comes without a stated format keeps its stored bytes.
    bool convert = format.stated || invert || mimetype == "image/jp2" || mimetype == "image/tiff"
        || mimetype == "image/bmp" || mimetype == "application/octet-stream";
    // A DICOM file is the viewer's best source: it goes out as it is unless a raster is asked for.
    if (mimetype == dicom_type)
        convert = format.stated && format.format != TargetFormat::dicom;

    // For a DICOM file the need to invert no longer counts at this point, hence the fixed false in
    // the hints. A stated request with an empty format differs from TargetFormat::dicom, so it
    // converts and becomes a PNG below.
    if (!convert) {
        ImageResult result = stream_result(image.content, mimetype, build_original_filename(base_name, mimetype));
        result.viewer_hints = viewer_hints(false, mimetype, image.original_path, path);
        return result;
    }
    const TargetFormat output_format = format.format.value_or(TargetFormat::png);
    // Declared outside the call that fills it, so that the admitted memory stays reserved while
    // the picture is inverted and encoded, not just while it is decoded.
    MemoryBudget::Lease room;
    EncodedImage encoded =
        image_to_display_stream(decode_original(image.content, mimetype, output_format, room), output_format, invert);
    // The name keeps the stem of the base file but takes the encoder's extension, so that it fits
    // the new content: "a.tif" encoded with the extension "png" is offered as "a.png".
    ImageResult result = stream_result(std::move(encoded.bytes), encoded.mimetype,
                                       std::string{file_stem(base_name)} + "." + encoded.extension);
    result.viewer_hints = viewer_hints(invert, mimetype, image.original_path, path);
    return result;
}

// Has to build the same text as the end of get_thumbnail_stream(), or rendered thumbnails would
// never be found again. Previews from the database carry keys of another form.
std::optional<std::string> DbswinSource::get_thumbnail_cache_key(const std::string& path) const
{
    const std::string identity = image_identity(path);
    if (identity.empty())
        return std::nullopt;
    return standard_thumbnail_key(path) + ":" + identity;
}

// Every failure gives an empty text, including a call before initialize();
// get_thumbnail_cache_key() turns that into no key.
std::string DbswinSource::image_identity(const std::string& path) const
{
    try {
        return file_identity(resolve_dbswin_virtual_path(pr1_path(opened().get()), path).content);
    } catch (const std::exception&) {
        // A file that cannot be found has nothing cached either.
        return {};
    }
}

std::string DbswinSource::sniffed_mimetype(const std::string& virtual_path) const
{
    try {
        return detect_image_mimetype(resolve_dbswin_virtual_path(pr1_path(opened().get()), virtual_path).content);
    } catch (const std::exception&) {
        // What the archive cannot tell, the record and the path's ending decide.
        return {};
    }
}

// Returns nothing when the path yields no usable name, no row matches, or the stored bytes are no
// recognised picture; the caller then renders the file. Database errors are not caught and reach
// the caller.
std::optional<ImageResult> DbswinSource::stored_preview(const Opened* database, const std::string& virtual_path) const
{
    const auto orgfile = orgfile_from_virtual_path(virtual_path);
    if (!orgfile || !is_comparable_orgfile(*orgfile))
        return std::nullopt;
    std::vector<sql::Row> rows = connect(database).query({stored_preview_query, {*orgfile}});
    if (rows.empty())
        return std::nullopt;
    auto preview = decode_kleinbild(rows.front().at(0));
    const auto mimetype = preview ? thumbnail_mimetype_from_bytes(*preview) : std::nullopt;
    if (!mimetype)
        return std::nullopt;

    ImageResult result;
    // The hash is taken before the bytes are moved into the result, and for a BMP it covers the
    // stored bytes, not the JPEG made from them.
    result.cacheable = true;
    // A restored database can file another recording under the name, so the preview is known by its own bytes.
    const std::string identity = crypto::sha256_hex(*preview);
    if (*mimetype != "image/bmp") {
        result.stream = os::Blob(std::move(*preview));
        result.mimetype = *mimetype;
        result.cache_key = key() + ":thumb-db:" + virtual_path + ":" + identity;
        return result;
    }
    // JPEG has neither palette nor transparency, so the picture is brought to grey or RGB before
    // it is encoded.
    const imaging::Image image = imaging::to_grey_or_rgb(imaging::decode(os::Blob(std::move(*preview))));
    result.stream = os::Blob(imaging::encode_jpeg(image, thumbnail_quality));
    result.mimetype = "image/jpeg";
    // The separate prefix keeps re-encoded previews apart from those handed out as stored.
    result.cache_key = key() + ":thumb-db-jpeg:" + virtual_path + ":" + identity;
    return result;
}

ImageResult DbswinSource::get_thumbnail_stream(const std::string& path)
{
    // Held in a variable because the preview query and the file lookup both use it: a database
    // swapped in meanwhile cannot mix two archives in one thumbnail.
    const auto opened = this->opened();
    if (auto preview = stored_preview(opened.get(), path))
        return std::move(*preview);
    const os::Path practice = pr1_path(opened.get());
    const ResolvedImage image = resolve_dbswin_virtual_path(practice, path);
    const std::string identity = file_identity(image.content);
    const std::string mimetype = detect_image_mimetype(image.content);
    const bool invert = should_invert_image(path, practice, image.original_path);
    MemoryBudget::Lease room;
    // No output format is passed, since the full-size pixels are only scaled down here. The lease
    // lives to the end of the method and so covers the scaling too.
    imaging::Image pixels = display_pixels(decode_original(image.content, mimetype, std::nullopt, room), invert);
    pixels = imaging::thumbnail(std::move(pixels), thumbnail_side, thumbnail_side);

    ImageResult result;
    result.stream = os::Blob(imaging::encode_jpeg(pixels, thumbnail_quality));
    result.mimetype = "image/jpeg";
    result.cacheable = true;
    result.cache_key = standard_thumbnail_key(path) + ":" + identity;
    return result;
}

// The file is essential and the database is not: an unresolvable path throws, while a failed query
// is logged and leaves the classification empty.
Json DbswinSource::get_metadata(const std::string& path)
{
    const auto opened = this->opened();
    const os::Path practice = pr1_path(opened.get());
    const ResolvedImage image = resolve_dbswin_virtual_path(practice, path);
    const std::string mimetype = detect_image_mimetype(image.content);
    const ImageSize size = size_of_original(image.content, mimetype);
    const bool invert = should_invert_image(path, practice, image.original_path);

    // These keep their default value when the name cannot be compared, no row matches or the query
    // fails, and the labels below are then built from that.
    sql::Value subtyp;
    sql::Value sekobjekte;
    sql::Value objclass;
    const auto orgfile = orgfile_from_virtual_path(path);
    if (orgfile && is_comparable_orgfile(*orgfile)) {
        // Connecting is inside the try as well, so an unreachable database costs only the
        // classification.
        try {
            const auto rows = connect(opened.get()).query({classification_query, {*orgfile}});
            if (!rows.empty()) {
                subtyp = rows.front().at(0);
                sekobjekte = rows.front().at(1);
                objclass = rows.front().at(2);
            }
        } catch (const std::exception& error) {
            logging::warning("DBSWIN Metadaten konnten nicht gelesen werden: {}", error.what());
        }
    }
    const std::string type_code = safe_text(subtyp);
    const std::string area_code = blob_text(sekobjekte);

    Json metadata = Json::object();
    metadata["source"] = key();
    // Only size and colour come from the file. Spacing and window are the same fixed values for
    // every picture, whatever a DICOM header says.
    add_pixel_layout(metadata,
                     {.rows = static_cast<std::int64_t>(size.height),
                      .cols = static_cast<std::int64_t>(size.width),
                      .spacing = {0.2, 0.2, 0.2},
                      .photometric_interpretation = size.is_colour ? "RGB" : "MONOCHROME2",
                      .window = {127, 255},
                      .recommended_window = {127, 255}});
    metadata["recommended3D"] = {{"scalarRangeMin", 0},
                                 {"scalarRangeMax", 255},
                                 {"boneThreshold", 64},
                                 {"denseBoneThreshold", 115},
                                 {"enamelThreshold", 173}};
    metadata["viewerHints"] = {{"invertDefault", invert},
                               {"legacyDbswin", true},
                               {"sourceKind", is_xray_virtual_path(path) ? "xray" : "photo"}};
    // Fixed placeholders: no patient data is looked up for this answer.
    metadata["patientInfo"] = {{"name", "DBSWIN"}, {"age", "-"},           {"sex", "-"},
                               {"date", "-"},      {"modality", "DBSWIN"}, {"manufacturer", "Dürr Dental"},
                               {"model", "-"}};
    metadata["orientation"] = {{"patientPosition", ""},
                               {"imageOrientationPatient", {1, 0, 0, 0, 1, 0}},
                               {"firstImagePositionPatient", nullptr},
                               {"lastImagePositionPatient", nullptr}};
    metadata["anatomic_regions"] = dbswin_anatomic_regions(area_code, type_code);
    // The area code is preferred, and the type code stands in only when the area is empty.
    metadata["anatomic_regions_raw"] = dbswin_object_list_label(area_code.empty() ? type_code : area_code);
    metadata["zahndetails"] = {{"dbswin_typ_code", type_code},
                               {"dbswin_bereich_code", area_code},
                               {"dbswin_objclass", safe_text(objclass)},
                               {"typ", dbswin_object_label(type_code)},
                               {"bereich", dbswin_area_label(area_code, type_code)}};
    return metadata;
}

// Works mainly from the record and reads the stored file only when the record gives no MIME type.
// A record that is not an object is treated as an empty one.
Json DbswinSource::get_viewer_capabilities(const std::string& path, const Json& record)
{
    const Json copy = record.is_object() ? record : Json::object();
    const ViewerPaths paths = viewer_paths(path, copy);
    std::string mimetype = text::ascii_lower(first_record_text(copy, {"mime_type", "mimetype"}));
    const std::string extension = text::ascii_lower(first_record_text(copy, {"file_ext", "file_type"}));

    if (!paths.candidate.empty() && mimetype.empty())
        mimetype = sniffed_mimetype(parse_image_ref(paths.candidate));
    const std::string lower_candidate = text::ascii_lower(paths.candidate);
    // One sign is enough: the type, the extension field or the path's ending. The extension is
    // compared without a dot, so "dcm" matches in any letter case but ".dcm" in that field does
    // not.
    const bool is_dicom = mimetype == dicom_type || extension == "dcm" || lower_candidate.ends_with(".dcm")
        || lower_candidate.ends_with(".dicom");
    const bool raster_best = !paths.original.empty() && !is_dicom;

    const auto optional_path = [](bool present, const std::string& value) {
        return present ? std::optional{value} : std::nullopt;
    };
    ViewerCapabilities capabilities;
    capabilities.source = key();
    // The record's own "path" comes first, then "orig", and the candidate only when both are
    // empty.
    const std::string preview =
        first_record_text(copy, {"path", "orig"}).empty() ? paths.candidate : first_record_text(copy, {"path", "orig"});
    capabilities.preview = {
        .available = !preview.empty(), .path = preview, .formats = {"png", "jpg", "webp"}, .recommended_format = "png"};
    capabilities.raster_best = RasterView{.available = raster_best,
                                          .path = optional_path(raster_best, paths.original),
                                          .formats = {"png", "jpg", "webp"},
                                          .recommended_format = "png"};
    capabilities.dicom = {.available = is_dicom && !paths.original.empty(),
                          .path = optional_path(is_dicom, paths.original),
                          .transport = "original",
                          .preferred_variant = "original"};
    // The raster mode is listed only when the original differs from the preview, since otherwise
    // both would show the same picture. With preview "a" and original "b" it is added; with "a"
    // for both it is not.
    if (is_dicom)
        capabilities.viewer_modes.emplace_back("dicom");
    else if (raster_best && paths.original != preview)
        capabilities.viewer_modes.emplace_back("raster_best");
    // Copies the list as it stands, so it must come after the modes have been added.
    capabilities.quality_levels = capabilities.viewer_modes;
    // Looks at the last mode added: "raster_best" becomes the preferred one, while a DICOM picture
    // ends in "dicom" and therefore starts with "preview".
    capabilities.preferred_mode = capabilities.viewer_modes.back() == "raster_best" ? "raster_best" : "preview";
    return capabilities;
}

} // namespace tavrinox::dbswin
