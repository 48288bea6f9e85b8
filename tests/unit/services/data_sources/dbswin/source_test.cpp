// The DBSWIN source against real Firebird databases.

#include "services/data_sources/dbswin/source.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/crypto/digest.h"
#include "platform/dicom/file.h"
#include "platform/errors.h"
#include "platform/imaging/codecs.h"
#include "platform/os/files.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"
#include "services/data_sources/dbswin/virtual_paths.h"
#include "tests/unit/services/data_sources/dbswin/firebird_archive.h"
#include "tests/unit/support/scripted_archives.h"

namespace tavrinox::dbswin {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;
using testing::StartsWith;
using testing::UnorderedElementsAre;

// Takes the samples row by row; there may be at most width * height of them, as the copy does not
// check the image's size.
std::string grey16_tiff(std::size_t width, std::size_t height, const std::vector<std::uint16_t>& values)
{
    imaging::Image image(imaging::Mode::grey16, width, height);
    std::ranges::copy(values, image.samples<std::uint16_t>().begin());
    return imaging::encode_tiff(image, imaging::TiffCompression::none);
}

// Tests compare stored and delivered bytes with a fresh call, so the encoder has to give the same
// bytes for the same picture.
std::string rgb_jpeg()
{
    imaging::Image image(imaging::Mode::rgb, 40, 20);
    std::ranges::fill(image.bytes(), 200);
    return imaging::encode_jpeg(image, 90);
}

std::string palette_bmp()
{
    // 2 x 1 red pixels, as indices into a palette of red and blue.
    std::string bmp = "BM";
    // Appends the lowest byte first, as BMP demands: 62 becomes 3E 00 00 00.
    const auto u32 = [&](std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8)
            bmp.push_back(static_cast<char>(value >> shift));
    };
    const auto u16 = [&](std::uint16_t value) {
        bmp.append({static_cast<char>(value), static_cast<char>(value >> 8)});
    };
    // File header: 14 bytes for itself, 40 for the info header, 8 for two palette entries and 4
    // for the pixel row make a file of 66 bytes, whose pixels start at offset 62.
    u32(14 + 40 + 8 + 4), u16(0), u16(0), u32(14 + 40 + 8);
    // Info header: its own size, 2 pixels wide, 1 high, one plane, 8 bits per pixel, no
    // compression and 4 bytes of pixel data; the count of 2 limits the palette to the two entries
    // that follow.
    u32(40), u32(2), u32(1), u16(1), u16(8), u32(0), u32(4), u32(2835), u32(2835), u32(2), u32(0);
    // The length is given because the literal begins with a zero byte, where a string made from
    // the pointer alone would end.
    bmp.append(std::string{"\x00\x00\xff\x00\xff\x00\x00\x00", 8});
    // Two one-byte indices, padded to four bytes because BMP rows are aligned to that size.
    bmp.append(std::string{"\x00\x00\x00\x00", 4});
    return bmp;
}

// Width and height differ, so a test that reads them swapped fails: 3 rows and 5 columns.
std::string grey_dicom()
{
    imaging::Image image(imaging::Mode::grey8, 5, 3);
    std::ranges::fill(image.bytes(), 90);
    return dicom::File::from_image(image, "1.2.840.10008.5.1.4.1.1.7").write();
}

imaging::Image decoded(const ImageResult& result)
{
    return imaging::decode(result.stream);
}

// One archive for the tests that only read.
class DbswinArchiveTest : public testing::Test {
protected:
    // Runs once before the first test of the suite. The tests share this archive and source, so a
    // test that changed either would disturb the others.
    static void SetUpTestSuite()
    {
        archive = std::make_unique<FirebirdArchive>();
        // The samples span 100 to 4195, the range on which the pixel values expected in the image
        // test are based.
        archive->write_file(R"(XrayImg\0000000A.XTF)", grey16_tiff(3, 2, {100, 1000, 4195, 2000, 100, 100}));
        archive->write_file(R"(XrayImg\0000000B.XTF)", grey16_tiff(2, 2, {500, 500, 500, 500}));
        // Lies beside 0000000B.XTF and asks for inversion, which the tests see as invertDefault
        // and invert_applied.
        archive->write_file(R"(XrayImg\0000000B.IM0)", "[ImageOperations]\r\n1=Invert\r\n");
        archive->write_file(R"(XrayImg\FLAT.xtf)", grey16_tiff(2, 2, {700, 700, 700, 700}));
        // Only the opening bytes of a file, which is enough for the type that the details test
        // expects; no test decodes it. The length of 12 keeps the leading zero bytes.
        archive->write_file(R"(XrayImg\J2.XTF)", std::string{"\x00\x00\x00\x0cjP  \r\n\x87\n", 12} + "rest");
        archive->write_file(R"(XrayImg\D1.XTF)", grey_dicom());
        archive->write_file(R"(VidImg\K1.VTF)", rgb_jpeg());
        // Has no section line and belongs to a VidImg recording; the tests expect the photo to
        // stay uninverted.
        archive->write_file(R"(VidImg\K1.IM0)", "1=Invert");
        // Patients come first because of the foreign key on pnr. V2 stores its kleinbild as bytes,
        // V3 as hexadecimal text in quotes, so the source has to cope with both forms. V2 also
        // spells its file 0000000b.xtf while the disk has 0000000B.XTF. V4 names a TIF and is
        // expected in no listing, V5 names a file that does not exist, and V6 has no date. Patient
        // 1002 has no recording at all.
        archive->sql(R"(
            INSERT INTO patient (pnr, knr, gdate, pnname, pvname) VALUES ('1001', '1001', '1968-03-14', 'Müller', 'Jürgen');
            INSERT INTO patient (pnr, knr, gdate, pnname, pvname) VALUES ('1002', '1002', NULL, 'Schäfer', 'Käthe');
            INSERT INTO patient (pnr, knr, gdate, pnname, pvname) VALUES ('A-12', 'A-12', '1990-01-02', 'Meier', NULL);
            INSERT INTO xrayvideo (ityp, vorgnr, pnr, orgfile, aufndatum, aufnzeit, subtyp, sekobjekte, objclass)
                VALUES (1, 'V1', '1001', '0000000A.XTF', '2024-05-06', '09:30:00', 60, x'31342C3135', 2);
            INSERT INTO xrayvideo (ityp, vorgnr, pnr, orgfile, aufndatum, aufnzeit, subtyp, kleinbild)
                VALUES (1, 'V2', '1001', '0000000b.xtf', '2024-05-07', '08:00:00', 209, )"
                     + binary_literal(rgb_jpeg()) + R"();
            INSERT INTO xrayvideo (ityp, vorgnr, pnr, orgfile, aufndatum, aufnzeit, kleinbild)
                VALUES (2, 'V3', '1001', 'K1.VTF', '2024-05-07', '07:00:00', ')"
                     + text::to_hex(palette_bmp()) + R"(');
            INSERT INTO xrayvideo (ityp, vorgnr, pnr, orgfile, aufndatum) VALUES (1, 'V4', '1001', 'IMG1.TIF', '2024-05-07');
            INSERT INTO xrayvideo (ityp, vorgnr, pnr, orgfile, aufndatum) VALUES (1, 'V5', '1001', 'GONE.XTF', '2024-05-05');
            INSERT INTO xrayvideo (ityp, vorgnr, pnr, orgfile, aufndatum) VALUES (1, 'V6', '1001', 'J2.XTF', NULL);
            INSERT INTO xrayvideo (ityp, vorgnr, pnr, orgfile, aufndatum) VALUES (1, 'V7', '1001', 'D1.XTF', '2024-01-01');
            INSERT INTO xrayvideo (ityp, vorgnr, pnr, orgfile, aufndatum) VALUES (1, 'V8', 'A-12', 'FLAT.xtf', '2020-02-02');
        )");
        // Opened only now, when files and rows are in place.
        source = std::make_unique<DbswinSource>(archive->settings(), "dbswin");
        source->initialize();
    }

    // The source goes first, so that it lets go of the database before the archive's folder is
    // removed.
    static void TearDownTestSuite()
    {
        source.reset();
        archive.reset();
    }

    // Keeps the order of the list, so ElementsAre on the result also checks the sorting.
    static std::vector<std::string> numbers(const std::vector<Json>& patients) { return column(patients, "source_id"); }

    // Static, since SetUpTestSuite runs before any fixture object exists.
    static inline std::unique_ptr<FirebirdArchive> archive;
    static inline std::unique_ptr<DbswinSource> source;
};

// The order follows the latest recording: 1001 with 07.05.2024, then A-12 with 02.02.2020, then
// 1002, which has none.
TEST_F(DbswinArchiveTest, PatientsAreListedNewestFirstAndFoundByNameOrNumber)
{
    ASSERT_TRUE(source->is_available()) << source->last_error().value_or("");
    const auto patients = source->list_patients("", 20);
    ASSERT_THAT(patients, SizeIs(3));
    // Comparing dumps fixes the order of the keys as well as their values. The expected guid is
    // computed from the raw columns, with the birthday as a date and not as the displayed text.
    EXPECT_EQ(patients[0].dump(),
              Json({{"source", "dbswin"},
                    {"source_id", "1001"},
                    {"id", "dbswin:1001"},
                    {"guid",
                     make_patient_guid({.pnr = "1001",
                                        .gdate = text::DateTime{.year = 1968, .month = 3, .day = 14},
                                        .pnname = "Müller",
                                        .pvname = "Jürgen"})},
                    {"nachname", "Müller"},
                    {"vorname", "Jürgen"},
                    {"geburtsdatum", "14.03.1968"},
                    {"karteinummer", "1001"},
                    {"cardid", "1001"},
                    {"letzte_aufnahme", "07.05.2024"}})
                  .dump());
    EXPECT_EQ(patients[1]["source_id"], "A-12");
    // A missing first name is null, while the missing birthday and last recording further down are
    // empty strings.
    EXPECT_EQ(patients[1]["vorname"], nullptr);
    // The limit counts after sorting, so a limit of 1 leaves the newest patient.
    EXPECT_THAT(numbers(source->list_patients("", 1)), ElementsAre("1001"));

    // The search ignores case, for umlauts too, and matches inside a name: ÜLLER finds Müller.
    EXPECT_THAT(numbers(source->list_patients("ÜLLER", 20)), ElementsAre("1001"));
    // Blanks around the search text are dropped, and a text of blanks alone lists everyone, like
    // the empty one.
    EXPECT_THAT(numbers(source->list_patients(" käthe ", 20)), ElementsAre("1002"));
    EXPECT_THAT(numbers(source->list_patients("1002", 20)), ElementsAre("1002"));
    EXPECT_THAT(numbers(source->list_patients("   ", 20)), SizeIs(3));
    const Json no_birthday = source->list_patients("Schäfer", 20).at(0);
    EXPECT_EQ(no_birthday["geburtsdatum"], "");
    EXPECT_EQ(no_birthday["letzte_aufnahme"], "");

    // Firebird refuses a parameter longer than its column, and a text that the code page cannot hold.
    EXPECT_THAT(source->list_patients(std::string(65, 'M'), 20), IsEmpty());
    EXPECT_THAT(source->list_patients(std::string(50, 'M'), 20), IsEmpty());
    EXPECT_THAT(source->list_patients("Ωmega", 20), IsEmpty());
    // An overlong number is likewise an unknown patient, not an error.
    EXPECT_EQ(source->get_patient_details(std::string(40, '1')), std::nullopt);
}

// The queries mix hits, misses, blanks, a repeated text and the two kinds that Firebird refuses,
// so one refused query must not spoil the answers to the others.
TEST_F(DbswinArchiveTest, SearchesAskedTogetherAnswerAsEachAskedAlone)
{
    const std::vector<std::string> queries{"ÜLLER", "1002", "e",    "",  "Schäfer", std::string(65, 'M'),
                                           "Ωmega", "   ",  "1001", "e", "Niemand"};
    // The limit holds for each query separately: the empty text matches all three patients and
    // gets two.
    const auto answers = source->list_patients_for_each(queries, 2);
    ASSERT_THAT(answers, SizeIs(queries.size()));
    // Answers stand at the index of their query, and the repeated "e" gets an answer at both
    // places.
    for (std::size_t index = 0; index < queries.size(); ++index)
        EXPECT_EQ(Json(answers[index]), Json(source->list_patients(queries[index], 2))) << queries[index];
}

TEST_F(DbswinArchiveTest, CardNumbersFindTheirPatientsAndEveryCardNumberThatIsNotOnlyDigits)
{
    // Five numbers give two rows: 1002 is asked twice but returned once, and 9999 and the overlong
    // number add nothing. A-12 is returned although the request spells it a12.
    const auto found = source->list_patients_of_card_numbers({"1002", "1002", "a12", "9999", std::string(40, '1')});
    ASSERT_TRUE(found);
    // Keyed by source_id, so the expected rows are taken from list_patients itself and both
    // methods have to build equal rows.
    std::map<std::string, Json> listed;
    for (const Json& row : source->list_patients("", 20))
        listed[row["source_id"]] = row;
    // Compared without regard to order, so the method stays free to return its rows in any order.
    EXPECT_THAT(*found, UnorderedElementsAre(listed.at("1002"), listed.at("A-12")));
}

TEST_F(DbswinArchiveTest, PatientsAreFoundByTheirGuidAndBySingleSignOn)
{
    const Json listed = source->list_patients("Meier", 20).at(0);
    const auto found = source->get_patient_by_guid(listed["guid"]);
    ASSERT_TRUE(found);
    // This row is not the list's row: the card number is under kartei instead of karteinummer, and
    // letzte_aufnahme is absent.
    EXPECT_EQ(found->dump(),
              Json({{"source", "dbswin"},
                    {"source_id", "A-12"},
                    {"id", "dbswin:A-12"},
                    {"guid", listed["guid"]},
                    {"nachname", "Meier"},
                    {"vorname", nullptr},
                    {"geburtsdatum", "02.01.1990"},
                    {"kartei", "A-12"},
                    {"cardid", "A-12"}})
                  .dump());
    // A guid has to match in case: the lower-cased one finds nobody.
    EXPECT_EQ(source->get_patient_by_guid(text::lower(listed["guid"].get<std::string>())), std::nullopt);
    // The id carries the extension jpg although the file is FLAT.xtf.
    EXPECT_THAT(column(source->list_patient_images_by_guid(listed["guid"]), "source_id"),
                ElementsAre(R"(dbswin-xtf-XrayImg\FLAT.jpg)"));
    // An unknown guid gives an empty list, not an exception.
    EXPECT_THAT(source->list_patient_images_by_guid("unknown"), IsEmpty());

    const auto sso = source->find_patient_for_sso("1001", "Jürgen", "Müller");
    ASSERT_TRUE(sso);
    EXPECT_EQ((*sso)["name"], "Müller, Jürgen");
    EXPECT_EQ((*sso)["birthday"], "14.03.1968");
    // Single sign-on compares names with their case, unlike the text search: jürgen does not match
    // Jürgen.
    EXPECT_EQ(source->find_patient_for_sso("1001", "jürgen", "Müller"), std::nullopt);
}

TEST_F(DbswinArchiveTest, DetailsListEveryRecordingThatHasAnImageType)
{
    const auto details = source->get_patient_details("dbswin:1001");
    ASSERT_TRUE(details);
    // The number may come with or without the prefix of this source; the prefix of another one
    // gives no patient, even though 1001 exists here.
    EXPECT_EQ(details->dump(), source->get_patient_details("1001")->dump());
    EXPECT_EQ(source->get_patient_details("9999"), std::nullopt);
    EXPECT_EQ(source->get_patient_details("orvanis:1001"), std::nullopt);

    const std::vector<Json> recordings = recordings_of(*details);
    // Newest first by date and then time, so 08:00 on 07.05. stands before 07:00 of the same day,
    // and the undated J2.XTF is last. Six of the patient's seven rows appear, as IMG1.TIF is left
    // out. orig keeps the spelling of the database, including the small b.
    EXPECT_THAT(column(recordings, "orig"),
                ElementsAre(R"(DBSWIN::XTF::XrayImg\0000000b.xtf)", R"(DBSWIN::VTF::VidImg\K1.VTF)",
                            R"(DBSWIN::XTF::XrayImg\0000000A.XTF)", R"(DBSWIN::XTF::XrayImg\GONE.XTF)",
                            R"(DBSWIN::XTF::XrayImg\D1.XTF)", R"(DBSWIN::XTF::XrayImg\J2.XTF)"));
    // path and source_id replace the extension with jpg, while orig keeps XTF. The stored codes
    // 14,15 are translated to the regions 26 and 27, and anatomic_regions_raw keeps them
    // untranslated.
    EXPECT_EQ(recordings[2].dump(),
              Json({{"source", "dbswin"},
                    {"source_id", R"(dbswin-xtf-XrayImg\0000000A.jpg)"},
                    {"id", R"(dbswin:dbswin-xtf-XrayImg\0000000A.jpg)"},
                    {"aufnahmezeit", "09:30:00"},
                    {"datum", "06.05.2024"},
                    {"file_type", "dbswin"},
                    {"mime_type", "image/tiff"},
                    {"file_ext", "tif"},
                    {"orig", R"(DBSWIN::XTF::XrayImg\0000000A.XTF)"},
                    {"path", R"(DBSWIN::XTF::XrayImg\0000000A.jpg)"},
                    {"preview_path", R"(DBSWIN::XTF::XrayImg\0000000A.jpg)"},
                    {"preview_is_raster", true},
                    {"original_dicom_available", false},
                    {"original_dicom_path", nullptr},
                    {"viewerHints", {{"invertDefault", false}, {"legacyDbswin", true}, {"sourceKind", "xray"}}},
                    {"anatomic_regions", {26, 27}},
                    {"anatomic_regions_raw", "14,15"},
                    {"zahndetails_dbswin",
                     {{"dbswin_typ_code", "60"},
                      {"dbswin_bereich_code", "14,15"},
                      {"dbswin_objclass", "2"},
                      {"typ", "Bissflügel"},
                      {"bereich", "26,27"}}},
                    {"DBSWIN", true},
                    {"root_node", nullptr},
                    {"typ", "DBSWIN"}})
                  .dump());
    // The row names 0000000b.xtf, but the files on disk have a capital B, so where file names are
    // case-sensitive this flag needs a lookup that ignores case.
    EXPECT_EQ(recordings[0]["viewerHints"]["invertDefault"], true);
    EXPECT_EQ(recordings[0]["zahndetails_dbswin"]["typ"], "Panorama");
    EXPECT_EQ(recordings[1]["viewerHints"].dump(),
              R"({"invertDefault":false,"legacyDbswin":true,"sourceKind":"photo"})");
    // GONE.XTF has no file; the recording is still listed, with a neutral type and an empty
    // extension.
    EXPECT_EQ(recordings[3]["mime_type"], "application/octet-stream");
    EXPECT_EQ(recordings[3]["file_ext"], "");
    // The type comes from the content and not the name: D1.XTF shares its extension with the TIFF
    // files.
    EXPECT_EQ(recordings[4]["mime_type"], "application/dicom");
    EXPECT_EQ(recordings[5]["mime_type"], "image/png");
    // A recording without a date has null here, whereas a patient without a birthday has an empty
    // string.
    EXPECT_EQ(recordings[5]["datum"], nullptr);
}

TEST_F(DbswinArchiveTest, ThumbnailsComeFromTheDatabaseBeforeTheImageFile)
{
    // The path has a capital B and the extension jpg, while the row has 0000000b.xtf; the
    // thumbnail has to be found all the same.
    const ImageResult stored = source->get_thumbnail_stream(R"(DBSWIN::XTF::XrayImg\0000000B.jpg)");
    EXPECT_EQ(stored.mimetype, "image/jpeg");
    // Each known by its own bytes or file, as a restored database can file another recording under the name.
    EXPECT_EQ(stored.cache_key,
              R"(dbswin:thumb-db:DBSWIN::XTF::XrayImg\0000000B.jpg:)" + crypto::sha256_hex(rgb_jpeg()));
    // A stored JPEG is passed on byte for byte.
    EXPECT_EQ(stored.stream.read(), rgb_jpeg());
    EXPECT_TRUE(stored.cacheable);

    // This thumbnail is a BMP stored as hexadecimal text, so it is read back into bytes and
    // converted to JPEG. Its key has a prefix of its own, thumb-db-jpeg, and ends in a digest of
    // 64 digits.
    const ImageResult bitmap = source->get_thumbnail_stream(R"(DBSWIN::VTF::VidImg\K1.jpg)");
    EXPECT_THAT(bitmap.cache_key,
                testing::MatchesRegex(R"(dbswin:thumb-db-jpeg:DBSWIN::VTF::VidImg\\K1\.jpg:[0-9a-f]{64})"));
    const imaging::Image colours = decoded(bitmap);
    EXPECT_EQ(colours.mode(), imaging::Mode::rgb);
    EXPECT_EQ(colours.width(), 2U);
    // The first byte is the red sample of the first pixel. JPEG is lossy, so the test asks for
    // more than 200 and not for exactly 255.
    EXPECT_GT(colours.bytes()[0], 200);

    // FLAT has no kleinbild, so the thumbnail is rendered from the image file, and its key ends in
    // two numbers instead of a digest.
    const ImageResult rendered = source->get_thumbnail_stream(R"(DBSWIN::XTF::XrayImg\FLAT.jpg)");
    EXPECT_THAT(rendered.cache_key,
                testing::MatchesRegex(R"(dbswin:thumb:DBSWIN::XTF::XrayImg\\FLAT\.jpg:[0-9]+:[0-9]+)"));
    // The key asked for alone has to equal the one delivered with the picture, or a cached
    // thumbnail would not be found again.
    EXPECT_EQ(source->get_thumbnail_cache_key(R"(DBSWIN::XTF::XrayImg\FLAT.jpg)"), rendered.cache_key);
    // Every sample is 700, so there is no range to stretch; the result is expected to be black,
    // not a failed division by zero.
    EXPECT_THAT(decoded(rendered).bytes(), testing::Each(0));
    EXPECT_THROW(source->get_thumbnail_stream(R"(DBSWIN::XTF::XrayImg\GONE.jpg)"), NotFoundError);
}

TEST_F(DbswinArchiveTest, ImagesAreDeliveredAsStoredOrConvertedForDisplay)
{
    // The empty format stands for no wish. In the pixels checked below, 1000 becomes (1000 - 100)
    // * 255 / 4095 = 56.04 and is cut to 56, 2000 becomes 118.3 and is cut to 118, and 4195
    // reaches 255.
    const ImageResult tiff = source->get_image_stream(R"(DBSWIN::XTF::XrayImg\0000000A.jpg)", {});
    EXPECT_EQ(tiff.mimetype, "image/png");
    EXPECT_EQ(tiff.filename, "0000000A.png");
    // Stretched from 100 to 4195, the factor 255 / 4095 first, then truncated.
    EXPECT_THAT(decoded(tiff).bytes(), ElementsAre(0, 56, 255, 118, 0, 0));
    EXPECT_EQ(tiff.viewer_hints.dump(),
              R"({"invert_applied":false,"source_mimetype":"image/tiff","legacy_dbswin":true,"source_kind":"xray"})");
    // The display path with jpg and the original path with XTF lead to the same file and the same
    // bytes.
    EXPECT_EQ(source->get_image_stream(R"(DBSWIN::XTF::XrayImg\0000000A.XTF)", {}).stream.read(), tiff.stream.read());

    // Equal samples stretch to 0, as with FLAT, and the inversion asked for in the IM0 file then
    // turns them to 255.
    const ImageResult inverted = source->get_image_stream(R"(DBSWIN::XTF::XrayImg\0000000B.jpg)", {});
    EXPECT_THAT(decoded(inverted).bytes(), testing::Each(255));
    EXPECT_EQ(inverted.viewer_hints["invert_applied"], true);

    const ImageResult photo = source->get_image_stream(R"(DBSWIN::VTF::VidImg\K1.jpg)", {});
    EXPECT_EQ(photo.mimetype, "image/jpeg");
    EXPECT_EQ(photo.filename, "K1.jpg");
    // A photo that is already a JPEG is not encoded again, so its bytes equal the file's.
    EXPECT_EQ(photo.stream.read(), rgb_jpeg());
    EXPECT_EQ(photo.viewer_hints["source_kind"], "photo");

    // Format names are accepted in either case. For tif and gif the answer is PNG, and the file
    // name takes the extension of what is delivered, not of what was asked.
    const std::vector<std::tuple<std::string, std::string, std::string>> targets{
        {"WEBP", "image/webp", "0000000A.webp"},
        {"jpeg", "image/jpeg", "0000000A.jpg"},
        {"tif", "image/png", "0000000A.png"},
        {"gif", "image/png", "0000000A.png"},
    };
    for (const auto& [target, mimetype, filename] : targets) {
        const ImageResult result =
            source->get_image_stream(R"(DBSWIN::XTF::XrayImg\0000000A.jpg)", parse_requested_format(target));
        EXPECT_EQ(result.mimetype, mimetype) << target;
        EXPECT_EQ(result.filename, filename) << target;
    }
    // The JPEG of a grey original is expected in RGB mode.
    EXPECT_EQ(
        decoded(source->get_image_stream(R"(DBSWIN::XTF::XrayImg\0000000A.jpg)", parse_requested_format("jpg"))).mode(),
        imaging::Mode::rgb);

    // A DICOM original is the viewer's own format; a raster of it is rendered, not sent to the raster decoder.
    for (const char* target : {"", "dicom", "dcm"}) {
        // No wish, dicom and dcm all give the original, named with dcm although the display path
        // ends in jpg.
        const ImageResult dicom =
            source->get_image_stream(R"(DBSWIN::XTF::XrayImg\D1.jpg)", parse_requested_format(target));
        EXPECT_EQ(dicom.mimetype, "application/dicom") << target;
        EXPECT_EQ(dicom.filename, "D1.dcm") << target;
    }
    const imaging::Image rendered =
        decoded(source->get_image_stream(R"(DBSWIN::XTF::XrayImg\D1.jpg)", parse_requested_format("png")));
    EXPECT_EQ(rendered.width(), 5U);

    // A path that climbs out of the image folder is refused with an error of its own, different
    // from the one for a missing file.
    EXPECT_THROW(source->get_image_stream(R"(DBSWIN::XTF::XrayImg\..\..\Database\DUERRDBSWIN.jpg)", {}),
                 PermissionError);
    EXPECT_THROW(source->get_image_stream(R"(DBSWIN::XTF::XrayImg\GONE.jpg)", {}), NotFoundError);
}

TEST_F(DbswinArchiveTest, MetadataGivesTheSizeAndTheDentalCodes)
{
    const Json metadata = source->get_metadata(R"(DBSWIN::XTF::XrayImg\0000000A.jpg)");
    // The picture was made as 3 wide and 2 high, so rows and cols would show a mix-up.
    EXPECT_EQ(metadata["rows"], 2);
    EXPECT_EQ(metadata["cols"], 3);
    EXPECT_EQ(metadata["photometricInterpretation"], "MONOCHROME2");
    // The file holds 16-bit samples; the metadata is expected to say 8.
    EXPECT_EQ(metadata["bitsStored"], 8);
    EXPECT_EQ(metadata["anatomic_regions"].dump(), "[26,27]");
    // Here the raw text holds the translated regions, while the same key in a recording holds the
    // stored codes 14,15.
    EXPECT_EQ(metadata["anatomic_regions_raw"], "26,27");
    EXPECT_EQ(metadata["zahndetails"]["bereich"], "26,27");
    // Fixes the number of keys, so adding or dropping one in the metadata has to be followed here.
    EXPECT_EQ(metadata.size(), 24U);
    EXPECT_EQ(metadata.dump(), source->get_metadata(R"(DBSWIN::XTF::XrayImg\0000000A.XTF)").dump());

    const Json photo = source->get_metadata(R"(DBSWIN::VTF::VidImg\K1.VTF)");
    EXPECT_EQ(photo["photometricInterpretation"], "RGB");
    EXPECT_EQ(photo["viewerHints"].dump(), R"({"invertDefault":false,"legacyDbswin":true,"sourceKind":"photo"})");
    EXPECT_EQ(source->get_metadata(R"(DBSWIN::XTF::XrayImg\0000000B.jpg)")["viewerHints"]["invertDefault"], true);
    const Json dicom = source->get_metadata(R"(DBSWIN::XTF::XrayImg\D1.jpg)");
    EXPECT_EQ(dicom["rows"], 3);
    EXPECT_EQ(dicom["cols"], 5);
    // A path of another source is a wrong argument, not a missing file.
    EXPECT_THROW(source->get_metadata("orvanis::P_1"), ValueError);
}

TEST_F(DbswinArchiveTest, ViewerCapabilitiesOfferTheBestRasterOrTheDicomOriginal)
{
    // Index 2 is 0000000A.XTF in the order that the details test fixes.
    const Json recording = recordings_of(*source->get_patient_details("1001")).at(2);
    // Called with the original's path and its full record, the source offers raster_best beside
    // the preview and prefers it.
    const Json raster = source->get_viewer_capabilities(recording["orig"], recording);
    EXPECT_EQ(raster.dump(),
              Json::parse(R"({"source":"dbswin",
        "preview":{"available":true,"path":"DBSWIN::XTF::XrayImg\\0000000A.jpg","is_raster":true,
                   "formats":["png","jpg","webp"],"recommended_format":"png"},
        "raster_best":{"available":true,"path":"DBSWIN::XTF::XrayImg\\0000000A.XTF","is_raster":true,
                   "formats":["png","jpg","webp"],"recommended_format":"png"},
        "dicom":{"available":false,"path":null,"transport":"original","preferred_variant":"original",
                 "lossless_repack_available":false},
        "viewer_modes":["preview","raster_best"],"preferred_mode":"raster_best",
        "quality_levels":["preview","raster_best"]})")
                  .dump());

    // Each case is a path, a record, the expected modes and the preferred mode. D1.jpg gets dicom
    // without any record, from its file, and 0000000A.jpg without one gets the preview alone. In a
    // record, file_type DCM outweighs the mime type image/png, and the path x.DCM outweighs
    // IMAGE/JPEG. The record naming GONE.XTF shows that raster_best is offered even when the file
    // does not exist. In the three dicom cases the preview stays preferred.
    const std::vector<std::tuple<std::string, Json, std::string, std::string>> cases{
        {R"(DBSWIN::XTF::XrayImg\D1.jpg)", Json::object(), R"(["preview","dicom"])", "preview"},
        {R"(DBSWIN::XTF::XrayImg\0000000A.jpg)", Json::object(), R"(["preview"])", "preview"},
        {"", Json::object(), R"(["preview"])", "preview"},
        {"",
         {{"orig", "a.XTF"}, {"path", "a.jpg"}, {"file_type", "DCM"}, {"mime_type", "image/png"}},
         R"(["preview","dicom"])",
         "preview"},
        {"",
         {{"orig", R"(DBSWIN::XTF::XrayImg\GONE.XTF)"}, {"path", "b.jpg"}},
         R"(["preview","raster_best"])",
         "raster_best"},
        {"x.DCM", {{"mime_type", ""}, {"mimetype", "IMAGE/JPEG"}}, R"(["preview","dicom"])", "preview"},
    };
    for (const auto& [path, record, modes, preferred] : cases) {
        const Json answer = source->get_viewer_capabilities(path, record);
        EXPECT_EQ(answer["viewer_modes"].dump(), modes) << path << record;
        // quality_levels repeats viewer_modes in every case.
        EXPECT_EQ(answer["quality_levels"].dump(), modes) << path << record;
        EXPECT_EQ(answer["preferred_mode"], preferred) << path << record;
    }
}

TEST(DbswinSource, StartsOnlyWithACompleteConfiguration)
{
    const FirebirdArchive archive;
    // The mode is accepted with a capital letter and reported back as written. An empty key falls
    // back to dbswin.
    DbswinSource source(archive.settings({{"MODE", "Embedded"}}), "");
    EXPECT_EQ(source.key(), "dbswin");
    // The constructor does not connect: until initialize() runs, connection() throws and the
    // status has no paths.
    EXPECT_THROW(source.connection(), RuntimeError);
    EXPECT_EQ(source.get_status().dump(),
              R"({"key":"dbswin","name":"DBSWIN","available":false,"error":null,"mode":"Embedded","db_file":null,)"
              R"("pr1_path":null})");
    source.initialize();
    EXPECT_TRUE(source.is_available());
    EXPECT_EQ(source.get_status()["db_file"], archive.database_file().string());
    EXPECT_EQ(source.get_status()["pr1_path"], archive.practice_folder().string());

    // Each entry spoils one working configuration. The second has both a wrong folder and a wrong
    // mode, and the message names the folder, so that is checked first. An empty MODE is invalid
    // and does not count as absent, and a PWD of null is missing although an empty one is allowed.
    // The empty message of the last entry matches any text, so there only the failure and its log
    // line are checked.
    const std::vector<std::pair<Json, std::string>> broken{
        {{{"DBSDATA_PATH", nullptr}}, "Einstellung fehlt: DBSDATA_PATH"},
        {{{"DBSDATA_PATH", (archive.folder() / "nowhere").string()}, {"MODE", "fax"}},
         "GDBS.INI nicht gefunden: " + (archive.folder() / "nowhere" / "GDBS.INI").string()},
        {{{"MODE", ""}}, "Ungültiger DBSWIN MODE: "},
        {{{"PWD", nullptr}}, "Einstellung fehlt: PWD"},
        {{{"APP_ROOT", archive.folder().string()}, {"MODE", "server"}, {"UID", "nobody"}}, ""},
    };
    for (const auto& [overrides, message] : broken) {
        DbswinSource failing(archive.settings(overrides), "dbswin");
        // initialize() does not throw on a bad configuration; the reason is kept in last_error()
        // and logged.
        const std::string log = log_of([&] { failing.initialize(); });
        EXPECT_FALSE(failing.is_available()) << overrides;
        EXPECT_THAT(failing.last_error().value_or(""), StartsWith(message)) << overrides;
        EXPECT_THAT(log, HasSubstr("Datenquelle DBSWIN nicht erreichbar: " + message)) << overrides;
    }

    // After shutdown, queries throw, but the status still names the database file and
    // healthcheck() returns true.
    source.shutdown();
    EXPECT_FALSE(source.is_available());
    EXPECT_THROW(source.list_patients("", 20), RuntimeError);
    EXPECT_EQ(source.get_status()["db_file"], archive.database_file().string());
    EXPECT_TRUE(source.healthcheck());
}

TEST(DbswinSource, SettingsAreValidatedAndTriedWithoutLeavingACopy)
{
    const FirebirdArchive archive;
    // Made from empty settings and not initialized: the schema and the validation work without a
    // database.
    const DbswinSource form(Json::object(), "dbswin");
    const Json schema = form.get_settings_schema();
    EXPECT_EQ(column(schema["fields"], "key"),
              (std::vector<std::string>{"ENABLED", "MATCH_BY_PATIENT_ID", "MODE", "EMBEDDED_COPY_DIR",
                                        "EMBEDDED_COPY_INTERVAL", "DBSDATA_PATH", "UID", "PWD"}));
    // Index 1 is MATCH_BY_PATIENT_ID in the order checked above.
    EXPECT_EQ(schema["fields"][1]["default"], true);
    EXPECT_EQ(schema["image_icon"].get<std::string>().size(), 4352U);

    const auto validation = [&](const Json& config) { return Json(form.validate_settings(config)).dump(); };
    // A missing path or user is an error, an empty password only a warning, so the working
    // archive's settings remain valid.
    EXPECT_EQ(
        validation(Json::object()),
        R"({"valid":false,"errors":["DBSDATA Pfad fehlt.","Benutzer fehlt."],"warnings":["Passwort ist leer."]})");
    EXPECT_EQ(validation(archive.settings({{"MODE", "Server"}, {"PWD", "x"}})),
              R"({"valid":false,"errors":["Ungültiger DBSWIN-Modus."],"warnings":[]})");

    DbswinSource trial(Json::object(), "dbswin");
    // A failed trial still carries the validation's warnings beside its message.
    const ConnectionTestResult missing_password = trial.test_settings(archive.settings({{"PWD", nullptr}}));
    EXPECT_FALSE(missing_password.success);
    EXPECT_EQ(missing_password.message, "Einstellung fehlt: PWD");
    EXPECT_THAT(missing_password.warnings, ElementsAre("Passwort ist leer."));

    // The folder does not exist yet. is_empty() at the end throws on a missing path, so the trial
    // has to create the folder and then clear its copy out of it.
    const os::Path copies = archive.folder() / "Kopie";
    const ConnectionTestResult tried = trial.test_settings(archive.settings({{"EMBEDDED_COPY_DIR", copies.string()}}));
    EXPECT_TRUE(tried.success) << tried.message;
    EXPECT_EQ(tried.message, "DBSWIN-Verbindung erfolgreich.");
    EXPECT_FALSE(tried.details.contains("copy_manager"));
    // Names the original database and not the copy that was opened for the trial.
    EXPECT_EQ(tried.details["source_db_file"], archive.database_file().string());
    EXPECT_TRUE(std::filesystem::is_empty(copies));
}

} // namespace
} // namespace tavrinox::dbswin
