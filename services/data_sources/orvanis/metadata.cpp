// What the viewer needs to know of an image before it loads any pixels. Only file headers are read.
#include <cmath>

#include <fmt/core.h>

#include "platform/dicom/file.h"
#include "platform/errors.h"
#include "platform/imaging/codecs.h"
#include "platform/os/file.h"
#include "platform/os/files.h"
#include "platform/text/numbers.h"
#include "platform/text/strings.h"
#include "platform/text/windows_path.h"
#include "services/data_sources/orvanis/source.h"

namespace tavrinox::orvanis {

namespace {

// The list serves twice: get_metadata uses it to choose between the two readers, and
// open_local_file receives it as the extensions to accept. Entries must be lower case and start
// with a dot, because the path's extension is lowered before it is compared. An extension missing
// here sends the path to the DICOM reader.
const std::vector<std::string_view> raster_extensions{".tif",  ".tiff", ".png", ".jpg", ".jpeg",
                                                      ".webp", ".bmp",  ".jp2", ".j2k"};

// The largest value that `bits` bits hold.
std::int64_t largest_value(std::int64_t bits)
{
    // The range check comes before any shift, since shifting by a negative count is undefined. It
    // also covers the shift by bits - 1 in dicom_metadata, which calls this function first.
    if (bits < 1 || bits > 32)
        throw DataError(fmt::format("Ungültige Bittiefe {}", bits));
    // 8 bits give 255, 12 give 4095 and 32 give 4294967295, which is why the shift is done in 64
    // bits.
    return (std::int64_t{1} << bits) - 1;
}

// Unlike value_or in dicom_metadata, this throws for a value that is present but unreadable
// instead of falling back to a default.
double first_number(const dicom::Value& value)
{
    const auto number = value.number(0);
    if (!number)
        throw DataError(fmt::format("'{}' ist keine Zahl", value.text()));
    return *number;
}

// Without NUL and surrounding blanks; the fallback for nothing.
std::string clean(const std::map<std::string, std::string>& tags, const std::string& name,
                  std::string_view fallback = "-")
{
    const auto found = tags.find(name);
    if (found == tags.end())
        return std::string{fallback};
    // The view is given its length of 1 because "\0" taken as a C string would be empty. NULs go
    // before the blanks, so "ABC \0" becomes "ABC"; trimming first could leave the blank in front
    // of the NUL.
    std::string value = text::trim(text::replace_all(found->second, std::string_view{"\0", 1}, ""));
    // A tag holding nothing but blanks and NULs is treated like a missing one.
    return value.empty() ? std::string{fallback} : value;
}

} // namespace

// The extension alone picks the reader, and the contents are not examined for it. Both readers
// return the same main sections, to which the anatomic regions are added here.
Json OrvanisSource::get_metadata(const std::string& path)
{
    const std::string extension = text::lower(text::windows_path::extension(path));
    const bool is_raster = std::ranges::find(raster_extensions, extension) != raster_extensions.end();
    // One state serves both the reader and the region lookup, so a configuration reload in between
    // cannot mix two archives.
    const auto state = this->state();
    // The values of a file's header are read by the same rules as those of an uploaded file.
    Json metadata =
        reading_data([&] { return is_raster ? raster_metadata(*state, path) : dicom_metadata(*state, path); });
    // This runs outside reading_data, so a failure of the region lookup is not handled by the
    // rules for unreadable headers.
    metadata["anatomic_regions"] = anatomic_regions(*state, path);
    return metadata;
}

// Accepts raster and DICOM files alike and derives the identity from the opened content, not from
// the path text. An empty result means that no identity is known, so two empty results do not show
// that two paths lead to the same image.
std::string OrvanisSource::image_identity(const std::string& path) const
{
    std::vector<std::string_view> images = raster_extensions;
    images.emplace_back(".dcm");
    try {
        return file_identity(open_local_file(*state(), path, images).content);
    } catch (const std::exception&) {
        // What cannot be opened has nothing to be told apart from.
        return {};
    }
}

// BitsStored drives most of the defaults: the largest value, the window and the 3D thresholds all
// follow from it. Attributes that are absent mostly get a default, while an impossible bit depth
// or a malformed spacing ends the call with a DataError.
Json OrvanisSource::dicom_metadata(const State& state, const std::string& path) const
{
    const dicom::File file = dicom::File::read_header(open_local_file(state, path, {".dcm"}).content);
    const dicom::DataSet& data = file.data;
    namespace tag = dicom::tag;

    // An attribute that is present without a value counts as absent, as the standard allows it for many.
    const auto find = [&](dicom::Tag attribute) {
        auto value = data.find(attribute);
        return value && !value->text().empty() ? value : std::nullopt;
    };
    // The fallback also applies when the text is no number. Of several values, as WindowCenter may
    // hold, the first one counts.
    const auto value_or = [&](dicom::Tag attribute, double fallback) {
        const auto value = find(attribute);
        return value ? value->number(0).value_or(fallback) : fallback;
    };
    // An attribute can turn up more than once in a file, so empty occurrences are passed over and
    // the first filled one wins.
    const auto numbers_or = [&](dicom::Tag attribute, std::vector<double> fallback) {
        for (const dicom::Value& value : data.find_all(attribute)) {
            if (!value.text().empty())
                return value.numbers();
        }
        return fallback;
    };

    const std::int64_t bits = data.integer(tag::BitsStored, 8);
    const std::int64_t representation = data.integer(tag::PixelRepresentation, 0);
    // The stored bits count, not the allocated ones: 12 bits stored in 16 give 4095, not 65535.
    const std::int64_t largest = largest_value(bits);
    // Without a stated window the default spans the whole range: for 12 bits, centre 2047.5 and
    // width 4095.
    const double center = value_or(tag::WindowCenter, static_cast<double>(largest) / 2);
    const double width = value_or(tag::WindowWidth, static_cast<double>(largest));

    const auto pixel_spacing = find(tag::PixelSpacing);
    std::vector<double> in_plane = pixel_spacing ? pixel_spacing->numbers() : std::vector<double>{0.2, 0.2};
    // Both elements are read by index further down. A missing PixelSpacing has already become 0.2
    // by 0.2, so this only meets one that is present but too short.
    if (in_plane.size() < 2)
        throw DataError("PixelSpacing braucht zwei Werte");
    // The distance between slices is preferred, because slices may overlap or leave gaps and their
    // thickness then differs from their distance. An empty SpacingBetweenSlices gives way to
    // SliceThickness too.
    const auto slice = find(tag::SpacingBetweenSlices) ? find(tag::SpacingBetweenSlices) : find(tag::SliceThickness);
    const double slice_spacing = slice ? first_number(*slice) : 0.2;

    // Positions are kept in the order in which the file holds them, without sorting. With a single
    // position, the first and last reported below are the same; with none, both are null.
    Json positions = Json::array();
    for (const dicom::Value& position : data.find_all(tag::ImagePositionPatient)) {
        if (!position.text().empty())
            positions.push_back(position.numbers());
    }

    // For 12 bits, 0.25 of 4095 is 1023.75 and becomes 1023; 0.45 gives 1842 and 0.68 gives 2784.
    const auto fraction_of_range = [&](double fraction) {
        return static_cast<std::int64_t>(std::floor(fraction * static_cast<double>(largest)));
    };
    Json metadata = Json::object();
    metadata["source"] = key();
    // HighBit and BitsAllocated fall back on the stored bits: 12 stored bits give high bit 11 and
    // 12 allocated bits.
    add_pixel_layout(metadata,
                     {.frames = data.integer(tag::NumberOfFrames, 1),
                      .rows = data.integer(tag::Rows, 0),
                      .cols = data.integer(tag::Columns, 0),
                      .spacing = {in_plane[0], in_plane[1], slice_spacing},
                      .pixel_representation = representation,
                      .bits_allocated = data.integer(tag::BitsAllocated, bits),
                      .bits_stored = bits,
                      .high_bit = data.integer(tag::HighBit, bits - 1),
                      .photometric_interpretation = data.text(tag::PhotometricInterpretation, "MONOCHROME2"),
                      .window = {center, width},
                      .rescale_slope = value_or(tag::RescaleSlope, 1.0),
                      .rescale_intercept = value_or(tag::RescaleIntercept, 0.0),
                      .min_pixel_value = representation == 0 ? 0 : -(std::int64_t{1} << (bits - 1)),
                      .max_pixel_value = largest,
                      .recommended_window = {center, width}});
    metadata["recommended3D"] = {{"scalarRangeMin", 0},
                                 {"scalarRangeMax", largest},
                                 {"boneThreshold", fraction_of_range(0.25)},
                                 {"denseBoneThreshold", fraction_of_range(0.45)},
                                 {"enamelThreshold", fraction_of_range(0.68)}};
    metadata["patientInfo"] = {{"name", data.text(tag::PatientName, "Unbekannt")},
                               {"age", data.text(tag::PatientAge, "-")},
                               {"sex", data.text(tag::PatientSex, "-")},
                               {"date", data.text(tag::ContentDate, "-")},
                               {"modality", data.text(tag::Modality, "DVT")},
                               {"manufacturer", data.text(tag::Manufacturer, "-")},
                               {"model", data.text(tag::ManufacturerModelName, "-")}};
    // The default orientation lets rows run along the x axis and columns along the y axis.
    metadata["orientation"] = {
        {"patientPosition", data.text(tag::PatientPosition, "")},
        {"imageOrientationPatient", numbers_or(tag::ImageOrientationPatient, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0})},
        {"firstImagePositionPatient", positions.empty() ? Json() : positions.front()},
        {"lastImagePositionPatient", positions.empty() ? Json() : positions.back()},
    };
    return metadata;
}

// Everything comes from the probe and the TIFF-style tags it reports; formats without such tags
// get the defaults, such as 8 bits and "-".
Json OrvanisSource::raster_metadata(const State& state, const std::string& path) const
{
    const LocalFile file = open_local_file(state, path, raster_extensions);
    const imaging::ImageInfo info = imaging::probe(file.content);
    const auto& tags = info.tags;

    // A colour TIFF states the bits of each sample; they are alike, so the first one stands for all.
    std::int64_t bits = 8;
    if (const auto stated = tags.find("BitsPerSample"); stated != tags.end()) {
        // "16,16,16" yields 16. Parsing as a float first lets "8.0" pass as 8, and largest_value
        // then refuses anything outside 1 to 32.
        const auto number = text::parse_float(text::trim(text::split(stated->second, ",").front()));
        const auto whole = number ? text::truncate(*number) : std::nullopt;
        if (!whole)
            throw DataError(fmt::format("BitsPerSample '{}' ist keine Zahl", stated->second));
        bits = *whole;
    }
    const std::int64_t largest = largest_value(bits);
    const double center = static_cast<double>(largest) / 2;

    // The archive writes the patient as "Nachname@Vorname@JJJJ:MM:TT".
    Json patient_name = "Unbekannt";
    std::string birth_date = "-";
    // The fallback is empty here instead of "-", which would otherwise be taken for a patient's
    // name below.
    const std::string document_name = clean(tags, "DocumentName", "");
    // "Muster@Max@1999:12:31" gives the birth date "1999-12-31", and parts after the third are
    // ignored. With fewer than three parts the whole text becomes the name and the birth date
    // stays "-".
    if (const auto parts = text::split(document_name, "@"); parts.size() >= 3) {
        patient_name = last_comma_first(parts[0], parts[1]);
        birth_date = text::replace_all(parts[2], ":", "-");
    } else if (!document_name.empty()) {
        patient_name = document_name;
    }

    // This only decides the fallback; a photometric interpretation stated in the file takes
    // precedence.
    const bool is_grey = info.mode == "L" || info.mode == "I;16" || info.mode == "I;16B" || info.mode == "I";
    // Taken from the file that was opened, lowered and stripped of its dot: ".TIF" becomes "tif".
    std::string extension = text::lower(os::utf8_of(file.path.extension()));
    if (!extension.empty())
        extension.erase(0, 1);

    Json metadata = Json::object();
    metadata["source"] = key();
    metadata["fileType"] = extension;
    metadata["isDicom"] = false;
    metadata["isRaster"] = true;
    // No physical size is derived from the resolution: the in-plane spacing stays 0, and the dpi
    // are only passed on in rasterInfo. Fields not named here keep the defaults of the layout
    // type.
    add_pixel_layout(
        metadata,
        {.frames = static_cast<std::int64_t>(info.frame_count),
         .rows = static_cast<std::int64_t>(info.height),
         .cols = static_cast<std::int64_t>(info.width),
         .spacing = {0.0, 0.0, 1.0},
         .bits_allocated = bits,
         .bits_stored = bits,
         .high_bit = bits - 1,
         .photometric_interpretation = clean(tags, "PhotometricInterpretation", is_grey ? "MONOCHROME2" : "RGB"),
         .window = {center, largest},
         .max_pixel_value = largest,
         .recommended_window = {center, static_cast<double>(largest)}});
    // The key is kept with null, so both kinds of image offer it.
    metadata["recommended3D"] = nullptr;
    metadata["patientInfo"] = {{"name", patient_name},
                               {"birthDate", birth_date},
                               {"age", "-"},
                               {"sex", "-"},
                               {"date", clean(tags, "DateTime")},
                               {"time", clean(tags, "PageName")},
                               {"modality", "Rasterbild"},
                               {"manufacturer", clean(tags, "Make")},
                               {"model", clean(tags, "Model")},
                               {"software", clean(tags, "Software")},
                               {"operator", clean(tags, "Artist")},
                               {"hostComputer", clean(tags, "HostComputer")}};
    metadata["rasterInfo"] = {{"format", imaging::format_name(info.format)},
                              {"mode", info.mode},
                              {"compression", info.compression.empty() ? "-" : info.compression},
                              {"dpi", {info.dpi[0], info.dpi[1]}},
                              {"resolutionUnit", clean(tags, "ResolutionUnit")},
                              {"orientation", clean(tags, "Orientation")}};
    // A raster image has no place in the patient's coordinates, so the axes are the plain default
    // and both positions are null.
    metadata["orientation"] = {{"patientPosition", ""},
                               {"imageOrientationPatient", {1, 0, 0, 0, 1, 0}},
                               {"firstImagePositionPatient", nullptr},
                               {"lastImagePositionPatient", nullptr}};
    return metadata;
}

} // namespace tavrinox::orvanis
