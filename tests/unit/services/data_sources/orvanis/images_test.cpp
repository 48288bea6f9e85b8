/*
 * Checks how OrvanisSource turns archive paths into files and images: which paths open, which
 * error the others raise, and what streams, thumbnails, lossless copies and viewer capabilities
 * contain. Each test starts with a new archive holding the same few files, several of them mere
 * stubs whose bytes are compared but not decoded. No test adds rows to the database or configures
 * the source; the paths alone lead to the files. The two helpers write DICOM files with known
 * pixels and read pixels back, whatever their compression.
 */
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>

#include "core/images/image_format.h"
#include "platform/dicom/file.h"
#include "platform/dicom/pixels.h"
#include "platform/errors.h"
#include "platform/imaging/codecs.h"
#include "tests/unit/services/data_sources/orvanis/archive_fixture.h"

namespace tavrinox::orvanis {
namespace {

// An 8-bit grey DICOM file whose pixels rise from left to right.
std::string dicom_file(std::size_t width, std::size_t height, bool constant = false)
{
    // Multiplying before dividing keeps the ramp: at width 40 the columns run from 10 to 39 * 200
    // / 40 + 10 = 205. Dividing first would give 10 everywhere. The largest possible value is 209,
    // so it fits into 8 bits.
    imaging::Image image(imaging::Mode::grey8, width, height);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x)
            image.row(y)[x] = constant ? 40 : static_cast<std::uint8_t>(x * 200 / width + 10);
    }
    dicom::File file = dicom::File::from_image(image, dicom::uid::digital_x_ray_image_storage_for_presentation);
    // The instance UID stands in the data set as well as in the meta header, and both must agree.
    // The repack test reads it from the data set.
    file.data.set(dicom::tag::SOPInstanceUID, file.meta.text(dicom::tag::MediaStorageSOPInstanceUID));
    return file.write();
}

// Decodes to raw bytes, so that a stored file and its compressed copy can be compared by what they
// show. The buffer must have its full size before decoding, as the decoder writes into it in
// place.
std::string pixels_of(const std::string& bytes)
{
    const dicom::File file = dicom::File::read(os::Blob{bytes});
    const dicom::PixelDecoder decoder(file);
    std::string pixels(decoder.layout().total_bytes(), '\0');
    decoder.decode_all(std::as_writable_bytes(std::span{pixels}));
    return pixels;
}

class OrvanisImages : public testing::Test {
protected:
    OrvanisImages()
    {
        archive_.write_file("P_1\\scan.dcm", dicom_file(40, 30));
        // The extension is upper case on disk, so a request for scan.tif succeeds only through a
        // lookup that ignores case.
        archive_.write_file("P_1\\scan.TIF", "tiff");
        archive_.write_file("P_2\\other.tif", "tiff");
        archive_.write_file("P_1\\Preview\\scan.jpg", "jpeg");
        archive_.write_file("P_1\\Preview\\scan.jpeg", "jpeg");
        std::filesystem::create_directories(archive_.import_folder / "G" / "M");
        // One image is larger than the 512 pixels of a thumbnail, and the next one, with a single
        // grey value, is smaller.
        std::ofstream(archive_.import_folder / "G" / "M" / "M.dcm", std::ios::binary) << dicom_file(2000, 1000);
        std::ofstream(archive_.import_folder / "G" / "M" / "flat.dcm", std::ios::binary) << dicom_file(300, 200, true);
        std::ofstream(archive_.import_folder / "G" / "M" / "photo.png", std::ios::binary) << "png";
        // This file does exist beside the share, so the refusal of a path leading to it comes from
        // its place, not from its absence.
        std::ofstream(archive_.share.parent_path() / "outside.tif", std::ios::binary) << "tiff";
    }

    // Must stay ahead of source_, whose initialiser calls settings(). It also outlives the source,
    // which is destroyed first.
    TestArchive archive_;
    OrvanisSource source_{archive_.settings(), "praxis"};
};

TEST_F(OrvanisImages, PathsResolveOnlyInsideThePatientFoldersAndTheImportFolder)
{
    enum class Outcome { found, not_found, refused };
    // The list holds .png, yet the pending photo.png is refused below: pending paths follow a
    // narrower rule of their own.
    const std::vector<std::string_view> images{".dcm", ".tif", ".tiff", ".jpg", ".jpeg", ".png"};
    // The last field is the file name on disk for a found path, otherwise a part of the message;
    // an empty one matches any message. The folder must be P_ and digits in that letter case, so
    // p_1, P_ and P_1a are refused, while dots are fine as long as the path ends in a patient
    // folder. The case with a NUL gives its length, 12 + 1 + 4 = 17, as the literal would
    // otherwise end at the NUL.
    const std::tuple<std::string, Outcome, std::string> cases[] = {
        {"P_1\\scan.TIF", Outcome::found, "scan.TIF"},
        {"P_1/scan.tif", Outcome::found, "scan.TIF"}, // Letter case does not count, as on Windows.
        {"P_1\\..\\P_2\\other.tif", Outcome::found, "other.tif"},
        {"PENDING_IMPORT::G\\M\\M.dcm", Outcome::found, "M.dcm"},
        {"P_1\\missing.tif", Outcome::not_found, ""},
        {"", Outcome::not_found, "Pfad fehlt"},
        {"GENERATE_LATER", Outcome::not_found, "GENERATE_LATER"},
        {"NA", Outcome::not_found, "NA"},
        {"P_1\\scan.exe", Outcome::refused, "Ungültiger Dateityp"},
        {"P_1\\..\\..\\outside.tif", Outcome::refused, "Ungültige Verzeichnisstruktur"},
        {"p_1\\scan.tif", Outcome::refused, "Ungültige Verzeichnisstruktur"},
        {"P_\\scan.tif", Outcome::refused, "Ungültige Verzeichnisstruktur"},
        {"P_1a\\scan.tif", Outcome::refused, "Ungültige Verzeichnisstruktur"},
        {"\\P_1\\scan.tif", Outcome::refused, "Ungültige Verzeichnisstruktur"},
        {"C:\\P_1\\scan.tif", Outcome::refused, "Ungültige Verzeichnisstruktur"},
        {"\\\\server\\share\\P_1\\scan.tif", Outcome::refused, "Ungültige Verzeichnisstruktur"},
        {std::string("P_1\\scan.tif\0.tif", 17), Outcome::refused, ""},
        {"PENDING_IMPORT::..\\PDATA\\P_1\\scan.dcm", Outcome::refused,
         "Pending-Pfad außerhalb des Importverzeichnisses"},
        {"PENDING_IMPORT::C:\\Import\\G\\M\\M.dcm", Outcome::refused,
         "Pending-Pfad außerhalb des Importverzeichnisses"},
        {"PENDING_IMPORT::G\\M\\photo.png", Outcome::refused, "Ungültiger Pending-Dateityp"},
    };
    for (const auto& [path, outcome, detail] : cases) {
        SCOPED_TRACE(path);
        switch (outcome) {
        case Outcome::found:
            EXPECT_EQ(source_.open_local_file(path, images).path.filename(), detail);
            break;
        case Outcome::not_found:
            EXPECT_THAT([&] { source_.open_local_file(path, images); },
                        testing::ThrowsMessage<NotFoundError>(testing::HasSubstr(detail)));
            break;
        case Outcome::refused:
            EXPECT_THAT([&] { source_.open_local_file(path, images); },
                        testing::ThrowsMessage<PermissionError>(testing::HasSubstr(detail)));
            break;
        }
    }
    // The message names DATA_SOURCES.orvanis although this source is called x.
    EXPECT_THAT([&] { OrvanisSource(Json::object(), "x").get_image_stream("P_1\\scan.tif", {}); },
                testing::ThrowsMessage<RuntimeError>("Orvanis BASE_PATH fehlt in DATA_SOURCES.orvanis"));
    // This answer is no promise that a path opens: GENERATE_LATER is accepted here but raises
    // NotFoundError above, and a pending path is declined here although open_local_file serves it.
    EXPECT_TRUE(source_.can_handle_path("P_1\\scan.tif"));
    EXPECT_TRUE(source_.can_handle_path("GENERATE_LATER"));
    EXPECT_FALSE(source_.can_handle_path("PENDING_IMPORT::G\\M\\M.dcm"));
}

TEST_F(OrvanisImages, StreamsAreTheStoredFiles)
{
    // A PNG is asked for, but the TIFF comes back untouched with its own type: the requested
    // format does not convert a stored file.
    const ImageResult tiff = source_.get_image_stream("P_1\\scan.TIF", parse_requested_format("png"));
    EXPECT_EQ(tiff.mimetype, "image/tiff");
    EXPECT_EQ(tiff.filename, "scan.TIF");
    EXPECT_EQ(tiff.stream.read(), "tiff");
    EXPECT_FALSE(tiff.cacheable);

    const ImageResult pending = source_.get_image_stream("PENDING_IMPORT::G\\M\\M.dcm", {});
    EXPECT_EQ(pending.mimetype, "application/dicom");
    EXPECT_EQ(pending.filename, "M.dcm");

    const ImageResult preview = source_.get_thumbnail_stream("P_1\\Preview\\scan.jpg");
    EXPECT_EQ(preview.stream.read(), "jpeg");
    EXPECT_EQ(preview.mimetype, "image/jpeg");
    EXPECT_FALSE(preview.cacheable);
    // The file exists and open_local_file was allowed the .jpeg extension, but the thumbnail call
    // takes a stricter view and accepts the .jpg beside it.
    EXPECT_THAT([&] { source_.get_thumbnail_stream("P_1\\Preview\\scan.jpeg"); },
                testing::ThrowsMessage<PermissionError>("Ungültiger Dateityp"));
}

TEST_F(OrvanisImages, PendingImportsGetAThumbnailWhoseKeyFollowsTheFile)
{
    // The longer side shrinks to 512 and the other follows: 1000 * 512 / 2000 = 256.
    const ImageResult large = source_.get_thumbnail_stream("PENDING_IMPORT::G\\M\\M.dcm");
    const imaging::ImageInfo info = imaging::probe(large.stream);
    EXPECT_EQ(info.format, imaging::Format::jpeg);
    EXPECT_EQ(info.width, 512U);
    EXPECT_EQ(info.height, 256U);
    EXPECT_TRUE(large.cacheable);
    // Only the start is compared, since the rest of the key depends on the file's state.
    EXPECT_THAT(large.cache_key, testing::StartsWith("praxis:pending-thumb:PENDING_IMPORT::G\\M\\M.dcm:"));

    // At 300 by 200 the image is already below the limit and is not enlarged.
    const imaging::Image flat = imaging::decode(source_.get_thumbnail_stream("PENDING_IMPORT::G\\M\\flat.dcm").stream);
    EXPECT_EQ(flat.width(), 300U);
    EXPECT_EQ(flat.height(), 200U);
    // The stored value is 40 throughout, yet the thumbnail is black, so it does not show stored
    // values as they are. The bound of 3 instead of 0 leaves room for the loss of JPEG.
    EXPECT_TRUE(std::ranges::all_of(flat.bytes(), [](std::uint8_t value) { return value < 3; }));

    const auto file = archive_.import_folder / "G" / "M" / "M.dcm";
    // Content and size stay the same, so a changed key can come only from the modification time.
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
    EXPECT_NE(source_.get_thumbnail_stream("PENDING_IMPORT::G\\M\\M.dcm").cache_key, large.cache_key);
}

TEST_F(OrvanisImages, LosslessRepackKeepsThePixelsUnderANewInstance)
{
    const std::string stored = source_.get_original_dicom_stream("P_1\\scan.dcm", DicomVariant::original).stream.read();
    const ImageResult repacked = source_.get_original_dicom_stream("P_1\\scan.dcm", DicomVariant::lossless);
    EXPECT_EQ(repacked.variant, "lossless");
    EXPECT_EQ(repacked.filename, "scan.dcm");
    const dicom::File file = dicom::File::read(repacked.stream);
    EXPECT_EQ(file.transfer_syntax(), dicom::uid::jpeg_ls_lossless);
    const dicom::File original = dicom::File::read(os::Blob{stored});
    // The copy counts as an object of its own and so needs another instance UID, written alike
    // into data set and meta header.
    EXPECT_NE(file.data.text(dicom::tag::SOPInstanceUID), original.data.text(dicom::tag::SOPInstanceUID));
    EXPECT_EQ(file.meta.text(dicom::tag::MediaStorageSOPInstanceUID), file.data.text(dicom::tag::SOPInstanceUID));
    EXPECT_EQ(pixels_of(repacked.stream.read()), pixels_of(stored));

    // Letter case counts in the variant; a compressed file is sent as it is.
    EXPECT_EQ(source_.get_original_dicom_stream("P_1\\scan.dcm", parse_dicom_variant("LOSSLESS")).stream.read(),
              stored);
    archive_.write_file("P_1\\packed.dcm", repacked.stream.read());
    const ImageResult again = source_.get_original_dicom_stream("P_1\\packed.dcm", DicomVariant::lossless);
    // An empty variant tells the caller that the stored file was sent without conversion.
    EXPECT_EQ(again.variant, "");
    EXPECT_EQ(again.stream.read(), repacked.stream.read());

    // Pixel data that the encoder refuses: the stored file.
    dicom::File odd = dicom::File::read(os::Blob{stored});
    // The length of the pixel data still fits: 40 * 30 pixels of one byte are 1200 bytes, as are
    // 10 * 30 of four. What the encoder turns down is thus the depth, not a truncated file.
    odd.data.set(dicom::tag::BitsAllocated, 32);
    odd.data.set(dicom::tag::BitsStored, 32);
    odd.data.set(dicom::tag::HighBit, 31);
    odd.data.set(dicom::tag::Columns, 10);
    archive_.write_file("P_1\\odd.dcm", odd.write());
    EXPECT_EQ(source_.get_original_dicom_stream("P_1\\odd.dcm", DicomVariant::lossless).variant, "");
}

TEST_F(OrvanisImages, ViewerCapabilitiesFollowTheNamesAlone)
{
    struct Case {
        std::string path;
        Json record;
        bool dicom;
        std::vector<std::string> modes;
        Json preview_path;
        Json original_path;
    };
    // None of these files exists, so the answers come from names and record fields. With an empty
    // path the record supplies both paths; a DICOM MIME type in any letter case outweighs a .jpg
    // name; a null path is passed over and the number 5 is read as the text "5".
    const Case cases[] = {
        {"P_1\\A.DCM", {}, true, {"preview", "dicom", "raster_best"}, "P_1\\A.DCM", "P_1\\A.DCM"},
        {"",
         {{"path", "praxis::P_1\\a.jpg"}, {"orig", "praxis::P_1\\a.dcm"}},
         true,
         {"preview", "dicom", "raster_best"},
         "praxis::P_1\\a.jpg",
         "praxis::P_1\\a.dcm"},
        {"",
         {{"orig", "P_1\\a.jpg"}, {"mime_type", "Application/DICOM"}},
         true,
         {"preview", "dicom", "raster_best"},
         "P_1\\a.jpg",
         "P_1\\a.jpg"},
        {"P_1\\a.tif", {}, false, {"preview", "raster_best"}, "P_1\\a.tif", nullptr},
        {"GENERATE_LATER", {}, false, {"preview"}, "GENERATE_LATER", nullptr},
        {"", {}, false, {"preview"}, "", nullptr},
        {"", {{"path", nullptr}, {"orig", 5}}, false, {"preview"}, "5", nullptr},
    };
    for (const Case& check : cases) {
        SCOPED_TRACE(check.path + check.record.dump());
        const Json capabilities = source_.get_viewer_capabilities(check.path, check.record);
        EXPECT_EQ(capabilities["viewer_modes"], check.modes);
        EXPECT_EQ(capabilities["preview"]["path"], check.preview_path);
        EXPECT_EQ(capabilities["dicom"]["path"], check.original_path);
        // Both entries share one path, so it is null for a .tif even though raster_best is among
        // its modes.
        EXPECT_EQ(capabilities["raster_best"]["path"], check.original_path);
        EXPECT_EQ(capabilities["dicom"]["available"], check.dicom);
        EXPECT_EQ(capabilities["dicom"]["transport"], check.dicom ? "original_or_lossless" : "none");
        // A missing variant is expected as JSON null, not as an empty string.
        EXPECT_EQ(capabilities["dicom"]["preferred_variant"], check.dicom ? Json("lossless") : Json());
        EXPECT_EQ(capabilities["preferred_mode"], "preview");
    }
}

} // namespace
} // namespace tavrinox::orvanis
