/*
 * Checks the metadata that a source reports for image files, by writing small files into a test
 * archive and reading them back through get_metadata. The DICOM test edits the tags of a generated
 * file through store_dicom. The raster test builds its TIFF byte by byte, because the patient is
 * taken from the DocumentName tag. The fixture configures the source without calling initialize,
 * and adds one media row whose regions must show up both for the row's own file and for its
 * preview.
 */
#include <gmock/gmock.h>

#include "platform/dicom/file.h"
#include "platform/errors.h"
#include "platform/imaging/codecs.h"
#include "tests/unit/services/data_sources/orvanis/archive_fixture.h"

namespace tavrinox::orvanis {
namespace {

// Lowest byte first: 508 is 0x1FC, so four bytes give FC 01 00 00. The size may be at most 4,
// because shifting a 32-bit value by 32 bits or more is undefined.
std::string little_endian(std::uint32_t value, std::size_t size)
{
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i)
        bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

// A 16-bit grey TIFF of 2 by 1 pixels at 508 dpi whose DocumentName is `document_name`.
std::string tiff_with_name(const std::string& document_name)
{
    struct Entry {
        std::uint16_t tag;
        std::uint16_t type; // 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL
        std::uint32_t count;
        std::string value; // Inline when it fits into four bytes.
    };
    const std::string rational = little_endian(508, 4) + little_endian(1, 4);
    // TIFF wants its tags in ascending order, so a new entry belongs in its numerical place. Tag
    // 279 holds the size of the pixel data: two pixels of two bytes make 4.
    std::vector<Entry> entries{
        {256, 3, 1, little_endian(2, 2)},
        {257, 3, 1, little_endian(1, 2)},
        {258, 3, 1, little_endian(16, 2)},
        {259, 3, 1, little_endian(1, 2)},
        {262, 3, 1, little_endian(1, 2)},
        {269, 2, static_cast<std::uint32_t>(document_name.size() + 1), document_name + '\0'},
        {273, 4, 1, ""},
        {277, 3, 1, little_endian(1, 2)},
        {278, 3, 1, little_endian(1, 2)},
        {279, 4, 1, little_endian(4, 4)},
        {282, 5, 1, rational},
        {283, 5, 1, rational},
        {296, 3, 1, little_endian(2, 2)},
    };
    // Two bytes for the number of entries, 12 for each entry and four for the closing zero offset:
    // 13 entries make 162. Values too long for their entry therefore start at 8 + 162 = 170,
    // behind the header of eight bytes.
    const std::uint32_t directory_size = 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
    std::string outside;
    std::uint32_t next = 8 + directory_size;
    std::string directory = little_endian(static_cast<std::uint32_t>(entries.size()), 2);
    for (Entry& entry : entries) {
        directory += little_endian(entry.tag, 2) + little_endian(entry.type, 2) + little_endian(entry.count, 4);
        if (entry.tag == 273) {
            directory += "PIXL"; // Replaced below, once the place of the pixels is known.
        } else if (entry.value.size() <= 4) {
            directory += entry.value + std::string(4 - entry.value.size(), '\0');
        } else {
            // The entry holds the file offset of its value. `next` grows by the same length as
            // `outside`, so after the loop it is the place where the pixels begin.
            directory += little_endian(next, 4);
            outside += entry.value;
            next += static_cast<std::uint32_t>(entry.value.size());
        }
    }
    directory += little_endian(0, 4);
    // The placeholder is as long as the offset that replaces it, so nothing moves. Even the name
    // "PIXL" could not be mistaken for it: with its NUL it has five bytes and lies in `outside`.
    directory.replace(directory.find("PIXL"), 4, little_endian(next, 4));
    return "II*" + std::string(1, '\0') + little_endian(8, 4) + directory + outside + little_endian(0xE803, 2)
        + little_endian(0x0010, 2);
}

class OrvanisMetadata : public testing::Test {
protected:
    OrvanisMetadata()
    {
        const auto patient = archive_.add_patient("Meta", "Daten");
        archive_.add_media(patient, "P_1\\a.TIF", "2024-01-01 10:00:00",
                           {{"AnatomicRegions", "46;47"}, {"PreviewFilePath", "P_1\\a.jpg"}});
        source_.configure();
    }

    // Writes to the same path on each call, so the metadata must be read before the next call
    // replaces the file.
    std::string store_dicom(const std::function<void(dicom::DataSet&)>& change)
    {
        imaging::Image image(imaging::Mode::grey8, 4, 2);
        dicom::File file = dicom::File::from_image(image, dicom::uid::digital_x_ray_image_storage_for_presentation);
        change(file.data);
        archive_.write_file("P_1\\v.dcm", file.write());
        return "P_1\\v.dcm";
    }

    TestArchive archive_;
    // Built from the settings of archive_, which therefore has to be declared first.
    OrvanisSource source_{archive_.settings(), "praxis"};
};

TEST_F(OrvanisMetadata, DicomDefaultsFollowTheStoredBits)
{
    const Json eight = source_.get_metadata(store_dicom([](dicom::DataSet& data) {
        data.elements().erase(dicom::tag::BitsStored.number);
        data.elements().erase(dicom::tag::HighBit.number);
    }));
    EXPECT_EQ(eight["bitsStored"], 8);
    EXPECT_EQ(eight["highBit"], 7);
    // Without a window in the file the default spans the pixel range from 0 to 255: the centre is
    // 127.5 and the width 255.
    EXPECT_EQ(eight["windowCenter"], 127.5);
    EXPECT_EQ(eight["windowWidth"], 255);
    // The thresholds agree with 0.25, 0.45 and 0.68 of 255, cut down to whole numbers. For twelve
    // bits 0.68 of 4095 gives 2784 in the same way.
    EXPECT_EQ(eight["recommended3D"], Json::parse(R"({"scalarRangeMin": 0, "scalarRangeMax": 255,
        "boneThreshold": 63, "denseBoneThreshold": 114, "enamelThreshold": 173})"));
    EXPECT_EQ(eight["spacing"], Json::parse("[0.2, 0.2, 0.2]"));
    EXPECT_EQ(eight["patientInfo"]["name"], "Unbekannt");
    EXPECT_EQ(eight["patientInfo"]["modality"], "DVT");
    EXPECT_EQ(eight["orientation"]["imageOrientationPatient"], Json::parse("[1.0, 0.0, 0.0, 0.0, 1.0, 0.0]"));
    EXPECT_EQ(eight["orientation"]["firstImagePositionPatient"], nullptr);
    EXPECT_EQ(eight["anatomic_regions"], Json::parse(R"({"raw": null, "items": []})"));

    const Json twelve = source_.get_metadata(store_dicom([](dicom::DataSet& data) {
        data.set(dicom::tag::BitsStored, 12);
        data.set(dicom::tag::PixelRepresentation, 1);
        // A backslash separates values in DICOM, and the centre takes the first of them, 300. The
        // width "breit" is no number, so a default replaces it.
        data.set(dicom::tag::WindowCenter, "300\\400");
        data.set(dicom::tag::WindowWidth, "breit");
        data.set(dicom::tag::SliceThickness, "0.5");
        data.set(dicom::tag::PixelSpacing, "0.1\\0.12");
        data.set(dicom::tag::PatientName, "");
        // Present without a value, which is legal: as if absent.
        data.set(dicom::tag::SpacingBetweenSlices, "");
        data.set(dicom::tag::RescaleSlope, "");
        data.set(dicom::tag::ImageOrientationPatient, "");
        data.set(dicom::tag::NumberOfFrames, "");
    }));
    EXPECT_EQ(twelve["minPixelValue"], -2048);
    EXPECT_EQ(twelve["maxPixelValue"], 4095);
    EXPECT_EQ(twelve["windowCenter"], 300.0);
    EXPECT_EQ(twelve["windowWidth"], 4095);
    EXPECT_EQ(twelve["recommended3D"]["enamelThreshold"], 2784);
    EXPECT_EQ(twelve["spacing"], Json::parse("[0.1, 0.12, 0.5]"));
    // An empty name is kept as it is, unlike a missing one, which becomes "Unbekannt" above.
    EXPECT_EQ(twelve["patientInfo"]["name"], "");
    EXPECT_EQ(twelve["rescaleSlope"], 1.0);
    EXPECT_EQ(twelve["numFrames"], 1);
    EXPECT_EQ(twelve["orientation"]["imageOrientationPatient"], Json::parse("[1.0, 0.0, 0.0, 0.0, 1.0, 0.0]"));

    const Json empty_spacing = source_.get_metadata(store_dicom([](dicom::DataSet& data) {
        data.set(dicom::tag::PixelSpacing, "");
        data.set(dicom::tag::BitsStored, "");
    }));
    EXPECT_EQ(empty_spacing["spacing"], Json::parse("[0.2, 0.2, 0.2]"));
    EXPECT_EQ(empty_spacing["bitsStored"], 8);
}

TEST_F(OrvanisMetadata, RasterFilesTellThePatientFromTheirDocumentName)
{
    // The length counts UTF-8 bytes, two each for "ß" and "ü", and 27 keeps one NUL in the string.
    // With the NUL that tiff_with_name appends, the tag ends in two, and neither may reach the
    // patient data.
    archive_.write_file("P_1\\a.TIF", tiff_with_name(std::string("Weiß@Jürgen@1961:04:09@x\0\0", 27)));
    const Json tiff = source_.get_metadata("P_1\\a.TIF");
    EXPECT_EQ(tiff["fileType"], "tif");
    EXPECT_EQ(tiff["isRaster"], true);
    EXPECT_EQ(tiff["rows"], 1);
    EXPECT_EQ(tiff["cols"], 2);
    EXPECT_EQ(tiff["bitsStored"], 16);
    EXPECT_EQ(tiff["windowCenter"], 32767.5);
    EXPECT_EQ(tiff["photometricInterpretation"], "1");
    EXPECT_EQ(tiff["patientInfo"]["name"], "Weiß, Jürgen");
    EXPECT_EQ(tiff["patientInfo"]["birthDate"], "1961-04-09");
    EXPECT_EQ(tiff["patientInfo"]["manufacturer"], "-");
    EXPECT_EQ(tiff["rasterInfo"]["dpi"], Json::parse("[508.0, 508.0]"));
    EXPECT_EQ(tiff["rasterInfo"]["resolutionUnit"], "2");
    EXPECT_EQ(tiff["spacing"], Json::parse("[0.0, 0.0, 1.0]"));
    EXPECT_EQ(tiff["anatomic_regions"], Json::parse(R"({"raw": "46;47", "items": [46, 47]})"));

    archive_.write_file("P_1\\b.tif", tiff_with_name("Nur ein Name"));
    // Without an "@" the whole text is the name, and the birth date is reported as "-".
    EXPECT_EQ(source_.get_metadata("P_1\\b.tif")["patientInfo"]["name"], "Nur ein Name");
    EXPECT_EQ(source_.get_metadata("P_1\\b.tif")["patientInfo"]["birthDate"], "-");

    imaging::Image colour(imaging::Mode::rgb, 3, 2);
    archive_.write_file("P_1\\a.jpg", imaging::encode_jpeg(colour, 90));
    const Json jpeg = source_.get_metadata("P_1\\a.jpg");
    EXPECT_EQ(jpeg["photometricInterpretation"], "RGB");
    EXPECT_EQ(jpeg["patientInfo"]["name"], "Unbekannt");
    EXPECT_EQ(jpeg["rasterInfo"]["format"], "JPEG");
    // Found through the preview path.
    EXPECT_EQ(jpeg["anatomic_regions"]["raw"], "46;47");

    // The type is judged by the extension; ".dxm" is refused here although such recordings are
    // listed in a patient's details.
    for (const std::string path : {"P_1\\a.dxm", "P_1\\noextension"})
        EXPECT_THAT([&] { source_.get_metadata(path); },
                    testing::ThrowsMessage<PermissionError>("Ungültiger Dateityp"));
}

} // namespace
} // namespace tavrinox::orvanis
