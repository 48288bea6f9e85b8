/*
 * Checks uploads on their way into the import folder and back out. store_image_for_patient finds
 * the patient's GUID in the database, turns the upload into a DICOM file, or patches one that
 * already is, and returns a path starting with praxis::PENDING_IMPORT:: under which the other
 * calls open and list it. The remaining tests cover failed uploads, the removal of abandoned
 * folders, and links that lead out of the import folder. Several of them create symbolic links, so
 * the account that runs them needs the right to do so.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/core.h>
#include <gmock/gmock.h>

#include "platform/dicom/file.h"
#include "platform/dicom/pixels.h"
#include "platform/errors.h"
#include "platform/imaging/codecs.h"
#include "platform/os/files.h"
#include "platform/os/inside.h"
#include "platform/text/strings.h"
#include "tests/unit/services/data_sources/orvanis/archive_fixture.h"

namespace tavrinox::orvanis {
namespace {

// Names the patient's folder below the import folder exactly as written here; the tests build
// their paths from it.
constexpr std::string_view patient_guid = "0B6C0D3E-1F2A-4B5C-8D9E-0A1B2C3D4E5F";

class OrvanisImport : public testing::Test {
protected:
    OrvanisImport()
    {
        // The Guid in the row replaces the random one of add_patient, so the folder name is known
        // beforehand. The key is kept as text, the form in which the source takes it.
        patient_id_ = std::to_string(archive_.add_patient("Öztürk", "Ayşe", {{"Guid", std::string{patient_guid}}}));
        source_.configure();
    }

    // Reads the file back through the path that the upload returned, which also proves that this
    // path can be opened. The praxis:: prefix is cut off first, as the source expects paths
    // without its own name.
    dicom::File stored(const Json& result)
    {
        const std::string path = record_text(result, "path");
        return dicom::File::read(source_.get_image_stream(path.substr(std::string_view{"praxis::"}.size()), {}).stream);
    }

    TestArchive archive_;
    OrvanisSource source_{archive_.settings(), "praxis"};
    std::string patient_id_;
    // What a client posts. The GUID would climb out of the import folder if it were used. The name
    // comes out as Weiß^Jürgen and the date as 19991231.
    const Json metadata_ = {{"patient_guid", "../../elsewhere"},
                            {"patient_name", "Weiß, Jürgen"},
                            {"patient_cardid", nullptr},
                            {"patient_birthdate", "31.12.1999"}};
};

TEST_F(OrvanisImport, RasterUploadsBecomeGreyDicomFilesInThePatientsFolder)
{
    // A 16-bit grey image keeps its contrast instead of turning white.
    imaging::Image deep(imaging::Mode::grey16, 4, 2);
    // Two equal rows of four pixels. The range 1000 to 3000 is spread over 0 to 255, so 1000
    // becomes 0 and 3000 becomes 255. Cutting values off at 255 would make every pixel white.
    const std::uint16_t values[] = {1000, 1000, 3000, 3000, 1000, 1000, 3000, 3000};
    std::ranges::copy(values, deep.samples<std::uint16_t>().begin());
    const Json result = source_.store_image_for_patient(
        patient_id_, {"scan.tiff", os::Blob{imaging::encode_tiff(deep, imaging::TiffCompression::none)}}, metadata_);

    EXPECT_EQ(result["status"], "saved");
    EXPECT_EQ(result["source"], "praxis");
    // The folder is the archive's GUID of the patient, not the one that was posted.
    const auto parts = text::split(record_text(result, "path"), "\\");
    // Stops the test here if the path has another shape, since the lines below index into the
    // parts.
    ASSERT_EQ(parts.size(), 3U);
    EXPECT_EQ(parts[0], fmt::format("praxis::PENDING_IMPORT::{}", patient_guid));
    // The pattern of an upper-case version 4 UUID: the third group starts with 4 and the fourth
    // with 8, 9, A or B. Folder and file share this name.
    EXPECT_THAT(parts[1], testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
    EXPECT_EQ(parts[2], parts[1] + ".dcm");
    // Rows come first: an image 4 wide and 2 high is reported as 2x4.
    EXPECT_EQ(result["dicom_info"]["size"], "2x4");
    // The posted name wins over the one in the database, which is Öztürk; only the GUID is taken
    // from the archive.
    EXPECT_EQ(result["dicom_info"]["patient_name"], "Weiß^Jürgen");
    EXPECT_EQ(result["dicom_info"]["patient_id"], "1");

    const dicom::File file = stored(result);
    EXPECT_EQ(file.data.text(dicom::tag::PatientBirthDate), "19991231");
    EXPECT_EQ(file.data.text(dicom::tag::PhotometricInterpretation), "MONOCHROME2");
    EXPECT_EQ(file.data.text(dicom::tag::Modality), "PX");
    EXPECT_EQ(file.data.text(dicom::tag::SOPInstanceUID), file.meta.text(dicom::tag::MediaStorageSOPInstanceUID));
    EXPECT_EQ(file.data.text(dicom::tag::SOPClassUID), dicom::uid::digital_x_ray_image_storage_for_presentation);
    EXPECT_FALSE(file.data.text(dicom::tag::StudyInstanceUID).empty());
    const dicom::PixelDecoder decoder(file);
    std::string pixels(decoder.layout().total_bytes(), '\0');
    decoder.decode_all(std::as_writable_bytes(std::span{pixels}));
    // The length is given because the text begins with NUL bytes; without it the expected string
    // would be empty.
    EXPECT_EQ(pixels, std::string("\x00\x00\xFF\xFF\x00\x00\xFF\xFF", 8));

    // A colour JPEG becomes grey of the same size.
    imaging::Image colour(imaging::Mode::rgb, 6, 3);
    // The file name is empty, so it cannot help to recognise the JPEG. Without metadata the
    // patient's name falls back to Unbekannt.
    const Json photo =
        source_.store_image_for_patient(patient_id_, {"", os::Blob{imaging::encode_jpeg(colour, 90)}}, Json::object());
    EXPECT_EQ(photo["dicom_info"]["size"], "3x6");
    EXPECT_EQ(photo["dicom_info"]["patient_name"], "Unbekannt");
}

TEST_F(OrvanisImport, DicomUploadsArePatchedAndKeepTheirInstance)
{
    imaging::Image image(imaging::Mode::grey8, 3, 3);
    // The class differs from the one that raster uploads receive, so the last check shows that an
    // uploaded DICOM file keeps its own.
    dicom::File upload = dicom::File::from_image(image, dicom::uid::secondary_capture_image_storage);
    upload.data.set(dicom::tag::SOPInstanceUID, "1.2.3.4");
    upload.data.set(dicom::tag::PatientBirthDate, "20000101");
    const Json result =
        source_.store_image_for_patient(patient_id_, {"AUFNAHME.DCM", os::Blob{upload.write()}},
                                        {{"patient_name", "Kein Komma"}, {"patient_birthdate", "1.1.2000"}});
    const dicom::File file = stored(result);
    EXPECT_EQ(file.data.text(dicom::tag::SOPInstanceUID), "1.2.3.4");
    // A name without a comma goes in whole, with no ^ between its parts.
    EXPECT_EQ(file.data.text(dicom::tag::PatientName), "Kein Komma");
    EXPECT_EQ(file.data.text(dicom::tag::PatientBirthDate), "20000101");
    EXPECT_EQ(file.meta.text(dicom::tag::MediaStorageSOPClassUID), dicom::uid::secondary_capture_image_storage);
}

TEST_F(OrvanisImport, FailuresLeaveNothingBehind)
{
    // Keys drawn by the fixture start just above 1000, so no patient has this one. The upload's
    // content is no image either, but the missing GUID is what gets reported.
    EXPECT_THAT([&] { source_.store_image_for_patient("999999", {"a.png", os::Blob{"x"}}, metadata_); },
                testing::ThrowsMessage<RuntimeError>("Patient-GUID fehlt für Orvanis-Import"));
    EXPECT_THROW(source_.store_image_for_patient(patient_id_, {"a.png", os::Blob{"no image"}}, metadata_),
                 imaging::ImageError);
    EXPECT_THROW(source_.store_image_for_patient(patient_id_, {"a.dcm", os::Blob{"no dicom"}}, metadata_),
                 imaging::ImageError);
    // Not even the patient's folder may exist after these three failures.
    EXPECT_TRUE(std::filesystem::is_empty(archive_.import_folder));

    // Where the patient's folder cannot be made, nothing is written either.
    std::ofstream(archive_.import_folder / std::string{patient_guid}) << "in the way";
    // The image itself is valid, so the failure comes from the plain file that occupies the name
    // of the patient's folder.
    imaging::Image image(imaging::Mode::grey8, 2, 2);
    EXPECT_THROW(
        source_.store_image_for_patient(patient_id_, {"a.png", os::Blob{imaging::encode_png(image)}}, metadata_),
        RuntimeError);
    // The one entry is that blocking file; a temporary folder left behind would make it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(archive_.import_folder), {}), 1);
}

TEST_F(OrvanisImport, WhatKilledImportsLeftIsRemovedButNothingElse)
{
    const auto now = std::filesystem::file_time_type::clock::now();
    // Makes a folder with one half-written file and sets the age of each separately, as the
    // clean-up looks at both.
    const auto make_folder = [&](const std::string& name, std::chrono::minutes folder_age,
                                 std::chrono::minutes file_age) {
        const auto folder = archive_.import_folder / name;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "half.dcm.1234abcd.tmp") << "DICM";
        std::filesystem::last_write_time(folder / "half.dcm.1234abcd.tmp", now - file_age);
        // The folder's time must be set last, because creating the file inside it renews that
        // time.
        std::filesystem::last_write_time(folder, now - folder_age);
        return folder;
    };
    using std::chrono::minutes;
    // The name the clean-up looks for is a dot, an upper-case UUID and .tmp. Sixty minutes count
    // as abandoned and one minute does not, so the limit lies somewhere between.
    const auto abandoned = make_folder(".0D1C2B3A-4F5E-4A7B-8C9D-0E1F2A3B4C5D.tmp", minutes(60), minutes(60));
    // A file still being written keeps its folder, as does a folder another program has just made.
    const auto writing = make_folder(".1D1C2B3A-4F5E-4A7B-8C9D-0E1F2A3B4C5D.tmp", minutes(60), minutes(0));
    const auto fresh = make_folder(".2D1C2B3A-4F5E-4A7B-8C9D-0E1F2A3B4C5D.tmp", minutes(1), minutes(1));
    // Folders that only look alike are not ours.
    const auto lower_case = make_folder(".0d1c2b3a-4f5e-4a7b-8c9d-0e1f2a3b4c5d.tmp", minutes(60), minutes(60));
    const auto other = make_folder(".archive.tmp", minutes(60), minutes(60));
    const auto patient = make_folder(std::string{patient_guid}, minutes(60), minutes(60));
    // A link of such a name is none of ours: what it leads to, in the import folder or outside, is left alone.
    const auto outside = make_folder("../elsewhere", minutes(60), minutes(60));
    // Behind this link and the next lies an old file in an old folder, so a clean-up that followed
    // the link would find something to delete.
    std::filesystem::create_directory_symlink(outside,
                                              archive_.import_folder / ".3D1C2B3A-4F5E-4A7B-8C9D-0E1F2A3B4C5D.tmp");
    std::filesystem::create_directory_symlink(patient,
                                              archive_.import_folder / ".4D1C2B3A-4F5E-4A7B-8C9D-0E1F2A3B4C5D.tmp");

    source_.initialize();
    EXPECT_FALSE(std::filesystem::exists(abandoned));
    // For the linked folders the file inside is checked, since emptying the target would do harm
    // even if the folder itself remained.
    for (const auto& kept : {writing, fresh, lower_case, other, patient, outside / "half.dcm.1234abcd.tmp",
                             patient / "half.dcm.1234abcd.tmp"})
        EXPECT_TRUE(std::filesystem::exists(kept)) << kept;

    // An upload clears them too, so a program that runs for weeks does not collect them.
    make_folder(abandoned.filename().string(), minutes(60), minutes(60));
    imaging::Image image(imaging::Mode::grey8, 2, 2);
    source_.store_image_for_patient(patient_id_, {"a.png", os::Blob{imaging::encode_png(image)}}, metadata_);
    EXPECT_FALSE(std::filesystem::exists(abandoned));
    EXPECT_TRUE(std::filesystem::exists(writing));
}

TEST_F(OrvanisImport, PendingFilesAreListedNewestFirstBeforeTheArchivesRecordings)
{
    // A plain sort by time would put a recording of 2030 ahead of files written before then; the
    // pending ones must come first all the same.
    archive_.add_media(std::stoll(patient_id_), "P_1\\old.tif", "2030-01-01 10:00:00");
    imaging::Image image(imaging::Mode::grey8, 2, 2);
    const os::Blob png{imaging::encode_png(image)};
    const Json first = source_.store_image_for_patient(patient_id_, {"a.png", png}, metadata_);
    const Json second = source_.store_image_for_patient(patient_id_, {"b.png", png}, metadata_);
    // The 8 characters cut off are the praxis:: prefix.
    const auto second_file = source_.open_local_file(record_text(second, "path").substr(8), {".dcm"}).path;
    // Two uploads in quick succession may carry the same time, so the second is moved an hour
    // ahead to make the order certain.
    std::filesystem::last_write_time(second_file,
                                     std::filesystem::last_write_time(second_file) + std::chrono::hours(1));
    // Any DICOM file below the patient's folder counts, whoever put it there; others do not.
    const auto deep = archive_.import_folder / std::string{patient_guid} / "x" / "y";
    std::filesystem::create_directories(deep);
    std::filesystem::copy_file(second_file, deep / "Z.DCM");
    // Three hours before the second file is about two hours before the first, which puts this one
    // last among the pending files.
    std::filesystem::last_write_time(deep / "Z.DCM",
                                     std::filesystem::last_write_time(second_file) - std::chrono::hours(3));
    // The content is DICOM but the name is not, so it must stay out of the list: the extension
    // decides, in either letter case.
    std::filesystem::copy_file(second_file, deep / "z.jpg");

    const auto records = source_.list_patient_images_by_guid(std::string{patient_guid});
    // Three pending files and one recording. The check ends the test early, as the lines below
    // index into the list.
    ASSERT_EQ(records.size(), 4U);
    EXPECT_EQ(records[0]["path"], second["path"]);
    EXPECT_EQ(records[1]["path"], first["path"]);
    EXPECT_EQ(records[2]["path"], fmt::format("praxis::PENDING_IMPORT::{}\\x\\y\\Z.DCM", patient_guid));
    EXPECT_EQ(records[3]["orig"], "praxis::P_1\\old.tif");
    // Below the import folder the same relative path serves as the tail of path, id and source_id.
    const std::string relative =
        record_text(records[0], "path").substr(std::string_view{"praxis::PENDING_IMPORT::"}.size());
    EXPECT_EQ(records[0]["id"], "praxis:pending:" + relative);
    EXPECT_EQ(records[0]["source_id"], "pending:" + relative);
    EXPECT_EQ(records[0]["typ"], "Import ausstehend");
    EXPECT_EQ(records[0]["pending_import"], true);
    EXPECT_EQ(records[0]["root_node"], nullptr);

    // The patient's details list the archive's own recordings only, with or without an import folder.
    const auto details = recordings_of(*source_.get_patient_details(patient_id_));
    ASSERT_EQ(details.size(), 1U);
    EXPECT_EQ(details[0]["orig"], "praxis::P_1\\old.tif");
    // settings() returns a new object, so emptying the path here leaves the fixture's own source
    // as it was.
    Json read_only = archive_.settings();
    read_only["IMPORT_PATH"] = "";
    OrvanisSource without_imports{read_only, "praxis"};
    without_imports.configure();
    EXPECT_EQ(recordings_of(*without_imports.get_patient_details(patient_id_)), details);
    // Neither a GUID that climbs out of the import folder nor an unknown one is an error when
    // listing; both give an empty list.
    EXPECT_THAT(source_.list_pending_images_by_guid("..\\PDATA"), testing::IsEmpty());
    EXPECT_THAT(source_.list_pending_images_by_guid("unknown"), testing::IsEmpty());
}

TEST_F(OrvanisImport, APatientsFolderThatLinksOutOfTheImportFolderIsNeitherListedNorWrittenInto)
{
    const TemporaryFolder outside;
    // This file would be listed as pending if the link were followed.
    std::ofstream(outside / "x.dcm") << "DICM";
    std::filesystem::create_directory_symlink(outside.path(), archive_.import_folder / std::string{patient_guid});

    // The two calls react differently to the same link: listing returns nothing, while storing
    // throws.
    EXPECT_THAT(source_.list_pending_images_by_guid(std::string{patient_guid}), testing::IsEmpty());
    imaging::Image image(imaging::Mode::grey8, 2, 2);
    EXPECT_THROW(
        source_.store_image_for_patient(patient_id_, {"a.png", os::Blob{imaging::encode_png(image)}}, metadata_),
        os::OutsideFolderError);
    // Still just x.dcm outside, and in the import folder just the link itself, so the refused
    // upload left no temporary folder either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()), {}), 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(archive_.import_folder), {}), 1);
}

TEST_F(OrvanisImport, LinksInAPatientsFolderAreNoPendingImports)
{
    const TemporaryFolder outside;
    std::filesystem::create_directories(outside / "folder");
    std::ofstream(outside / "x.dcm") << "DICM";
    std::ofstream(outside / "folder" / "y.dcm") << "DICM";
    // Here the patient's folder is a real one and the links lie inside it, one to a file and one
    // to a folder.
    const auto patient_folder = archive_.import_folder / std::string{patient_guid};
    std::filesystem::create_directories(patient_folder / "M");
    std::ofstream(patient_folder / "M" / "M.dcm") << "DICM";
    std::filesystem::create_symlink(outside / "x.dcm", patient_folder / "x.dcm");
    std::filesystem::create_directory_symlink(outside / "folder", patient_folder / "folder");

    // Only M.dcm remains. Reporting x.dcm or folder\y.dcm would mean that a link had been
    // followed.
    const auto records = source_.list_pending_images_by_guid(std::string{patient_guid});
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["path"], fmt::format("praxis::PENDING_IMPORT::{}\\M\\M.dcm", patient_guid));
}

TEST_F(OrvanisImport, APatientsFolderSwappedForALinkOutOfTheImportFolderDuringAnImportIsNotWrittenInto)
{
    // The patient's folder is a link that another program keeps turning, each time in one step, between a folder
    // inside the import folder and one outside it, while media are imported.
    const TemporaryFolder outside;
    const auto inside = archive_.import_folder / "inside";
    const auto patient_folder = archive_.import_folder / std::string{patient_guid};
    std::filesystem::create_directory(inside);
    std::filesystem::create_directory_symlink(inside, patient_folder);
    // Written by this thread and read by the other, hence atomic; a plain bool would be a data
    // race.
    std::atomic<bool> is_done = false;
    std::thread swapping([&] {
        for (bool is_outside = true; !is_done; is_outside = !is_outside) {
            const auto next = archive_.import_folder / "next";
            // The link is made under a spare name and then renamed over the old one, so there is
            // no moment without a patient's folder. The rename also frees the spare name for the
            // next round.
            std::filesystem::create_directory_symlink(is_outside ? outside.path() : inside, next);
            std::filesystem::rename(next, patient_folder);
        }
    });
    // Encoded once, so the loop spends its time on storing, where the swap can interfere.
    const os::Blob png{imaging::encode_png(imaging::Image(imaging::Mode::grey8, 2, 2))};
    int refused = 0;
    for (int attempt = 0; attempt < 40; ++attempt) {
        // Both outcomes are right, depending on where the link points at that moment. Only this
        // refusal is counted; any other exception ends the test.
        try {
            source_.store_image_for_patient(patient_id_, {"a.png", png}, metadata_);
        } catch (const os::OutsideFolderError&) {
            ++refused;
        }
    }
    // Must be set before join, which would otherwise wait forever. Counting starts after that,
    // when nothing moves the link any more.
    is_done = true;
    swapping.join();

    // Each medium is in the folder inside, or was refused.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()), {}), 0);
    // Each stored medium adds one folder: with 12 refusals there must be 28 entries. A leftover of
    // a refused import would raise the number, a lost medium would lower it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(inside), {}), 40 - refused);
}

} // namespace
} // namespace tavrinox::orvanis
