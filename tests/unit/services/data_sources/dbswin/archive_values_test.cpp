// The texts of a DBSWIN archive that need no database: references, GUIDs, codes and stored previews.

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/imaging/codecs.h"
#include "platform/os/files.h"
#include "services/data_sources/dbswin/database.h"
#include "services/data_sources/dbswin/direct_images.h"
#include "services/data_sources/dbswin/images.h"
#include "services/data_sources/dbswin/labels.h"
#include "services/data_sources/dbswin/stored_previews.h"
#include "services/data_sources/dbswin/virtual_paths.h"
#include "tests/unit/support/temporary_folder.h"

namespace tavrinox::dbswin {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

void touch(const os::Path& path, const std::string& content = "x")
{
    // Folders that already exist are no error here, so the same path can be written repeatedly.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

TEST(DbswinLocation, GdbsIniNamesTheDatabaseForThisMachineAndForItsServer)
{
    const TemporaryFolder archive;
    const os::Path data = archive / "DBSData";
    const std::string local_file = (data / "Pr1" / "Database" / "DUERRDBSWIN.FDB").string();
    struct Case {
        std::string ini;
        std::string embedded_db_file;
        std::string praxis_section;
        std::string server;
        std::string server_db_path;
    };
    // The first case has backslashes and a doubled one at the end, which come out as single
    // forward slashes. The second writes its key in lower case and lacks a praxis section, so the
    // section name, localhost and the path from [Default] stand in. The third shows that an entry
    // present but empty differs from a missing one: the server stays empty and the server path
    // shrinks to "/DUERRDBSWIN.FDB", even though the section also has a Database entry.
    const std::vector<Case> cases{
        {"[Default]\r\nDatabase=DBSData\\Pr1\\Database\r\n[Praxis]\r\nPraxisName1=Zentrum\r\n[Zentrum]\r\n"
         "SERVER=db.praxis\r\nDatabaseServerRelated=C:\\DBS\\DBSData\\Pr1\\Database\\\\\r\n",
         local_file, "Zentrum", "db.praxis", "C:/DBS/DBSData/Pr1/Database/DUERRDBSWIN.FDB"},
        {"[Default]\r\ndatabase=DBSData/Pr1/Database\r\n", local_file, "PraxisName1", "localhost",
         "DBSData/Pr1/Database/DUERRDBSWIN.FDB"},
        {"[Default]\r\nDatabase=" + (archive / "elsewhere").string()
             + "\r\n[Praxis]\r\nPraxisName1=P\r\n[P]\r\n"
               "Server=\r\nDatabase=D:\\Daten\r\nDatabaseServerRelated=\r\n",
         (archive / "elsewhere" / "DUERRDBSWIN.FDB").string(), "P", "", "/DUERRDBSWIN.FDB"},
    };
    // No database file exists yet during this loop, so reading the ini must work out the paths
    // without asking whether they lead anywhere.
    for (const Case& expected : cases) {
        touch(data / "GDBS.INI", expected.ini);
        // The folder is passed with and without a closing slash. A relative entry such as
        // DBSData\Pr1\Database counts from the parent of that folder, so a slash that hid the
        // parent would give DBSData/DBSData/Pr1.
        for (const std::string& folder : {data.string(), data.string() + "/"}) {
            const GdbsIni ini = read_gdbs_ini(folder);
            EXPECT_EQ(ini.embedded_db_file, expected.embedded_db_file) << expected.ini;
            EXPECT_EQ(ini.praxis_section, expected.praxis_section) << expected.ini;
            EXPECT_EQ(ini.server, expected.server) << expected.ini;
            EXPECT_EQ(ini.server_db_path, expected.server_db_path) << expected.ini;
        }
    }
    // The last two parts, Database and the file name, are cut off; the separators and the case of
    // the drive letter stay as they were written.
    EXPECT_EQ(get_pr1_path("C:/DBS/DBSData/Pr1/Database/DUERRDBSWIN.FDB"), "C:/DBS/DBSData/Pr1");
    EXPECT_EQ(get_pr1_path(R"(c:\DBS\DBSData\Pr1\Database\DUERRDBSWIN.FDB)"), R"(c:\DBS\DBSData\Pr1)");

    // This relies on the ini that the last pass of the loop left behind, with its empty server.
    // The empty name becomes localhost in the connection string, so the check has to come before
    // GDBS.INI is rewritten below.
    const Json server_mode = {{"MODE", "SERVER"}, {"DBSDATA_PATH", data.string()}, {"UID", "u"}, {"PWD", ""}};
    EXPECT_EQ(init_dbswin_from_config(server_mode).ini_info["dsn"], "localhost:/DUERRDBSWIN.FDB");

    // Back to the ini whose database lies in the data folder. The file is still missing at first,
    // which gives NotFoundError; once it has been created the same call returns its path.
    touch(data / "GDBS.INI", cases[1].ini);
    EXPECT_THROW(find_duerr_database(data.string()), NotFoundError);
    touch(local_file);
    EXPECT_EQ(find_duerr_database(data.string()), local_file);
    // An empty Database entry is treated like a missing one, unlike the empty Server entry above.
    // The message is compared whole because it names the section and the key.
    touch(data / "GDBS.INI", "[Default]\r\nDatabase=\r\n");
    EXPECT_THAT([&] { read_gdbs_ini(data.string()); },
                testing::ThrowsMessage<RuntimeError>(testing::StrEq("Eintrag [Default] Database fehlt in GDBS.INI")));
    // A key that stands before the first section header does not count as an entry of [Default].
    touch(data / "GDBS.INI", "Database=ohne Abschnitt\r\n");
    EXPECT_THROW(read_gdbs_ini(data.string()), RuntimeError);

    // A file that cannot be read is reported with the cause, not as lacking its entries.
    const TemporaryFolder unreadable;
    // A folder in place of the file exists but cannot be read as one, which causes a read error
    // without depending on the permissions of the user who runs the test.
    std::filesystem::create_directories(unreadable / "GDBS.INI");
    try {
        read_gdbs_ini(unreadable.path().string());
        ADD_FAILURE() << "read a folder";
    } catch (const RuntimeError& error) {
        // Just the beginning is compared, since the cause that follows is worded by the system or
        // the library.
        EXPECT_TRUE(std::string_view(error.what()).starts_with("GDBS.INI konnte nicht gelesen werden: "))
            << error.what();
    }
}

TEST(DbswinReferences, BothReferencesOfARecordingLeadToItsStoredFile)
{
    const TemporaryFolder practice;
    touch(practice / "XrayImg" / "0000000A.XTF");
    touch(practice / "VidImg" / "k1.vtf");
    touch(practice / "a.XTF");

    // The four spellings differ in extension, case of the type, slash direction, doubled
    // separators, a "." part and a missing extension. Each must give the upper-case type and the
    // same stored file, and the base path is that file without its extension.
    for (const char* reference : {R"(DBSWIN::XTF::XrayImg\0000000A.jpg)", R"(DBSWIN::XTF::XrayImg\0000000A.XTF)",
                                  R"(DBSWIN::xtf::XrayImg/0000000A.jpg)", R"(DBSWIN::XTF::XrayImg\\.\0000000A)"}) {
        const ResolvedImage image = resolve_dbswin_virtual_path(practice.path(), reference);
        EXPECT_EQ(image.original_type, "XTF") << reference;
        EXPECT_EQ(image.original_path, practice / "XrayImg" / "0000000A.XTF") << reference;
        EXPECT_EQ(image.base_path, practice / "XrayImg" / "0000000A") << reference;
    }
    // The reference says K1 while the disk holds k1.vtf: names match regardless of case, and the
    // result carries the spelling on disk, which a case-sensitive file system needs for opening
    // it.
    EXPECT_EQ(resolve_dbswin_virtual_path(practice.path(), R"(DBSWIN::VTF::VidImg\K1.jpg)").original_path,
              practice / "VidImg" / "k1.vtf");
    // A ".." is accepted as long as the path stays inside the practice folder; XrayImg\..\a.jpg
    // ends at a.XTF directly beneath it.
    EXPECT_EQ(resolve_dbswin_virtual_path(practice.path(), R"(DBSWIN::XTF::XrayImg\..\a.jpg)").original_path,
              practice / "a.XTF");
    // The folder in the given path does not exist here, so the file is found by its name under the
    // practice folder. The extension counts too: asking for 0000000A.TIF yields no value, although
    // 0000000A.XTF exists.
    EXPECT_EQ(find_media_file(practice.path(), R"(C:\elsewhere\0000000A.XTF)"), practice / "XrayImg" / "0000000A.XTF");
    EXPECT_EQ(find_media_file(practice.path(), "0000000A.TIF"), std::nullopt);
}

TEST(DbswinReferences, MalformedReferencesAndThoseOutsideThePracticeAreRefused)
{
    const TemporaryFolder practice;
    // A PermissionError, which the routes answer with 403 as for any path outside an archive; the rest ValueError.
    const std::string outside = "Pfad außerhalb des DBSWIN-Archivs";
    // The prefix must be upper case, while the type after it may be written in lower case. The
    // entry with a null byte states its length of 27, because a plain literal would end after "a"
    // and turn into a well-formed reference.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "missing path"},
        {R"(dbswin::XTF::XrayImg\a.jpg)", "invalid path"},
        {R"(orvanis::P_1\a.tif)", "invalid path"},
        {"DBSWIN::XTF", "invalid path format"},
        {R"(DBSWIN::TIF::XrayImg\a.jpg)", "unsupported original type: TIF"},
        {R"(DBSWIN::XTF::..\a.jpg)", outside},
        {R"(DBSWIN::XTF::XrayImg\..\..\a.jpg)", outside},
        {R"(DBSWIN::XTF::C:\a.jpg)", outside},
        {R"(DBSWIN::XTF::\a.jpg)", outside},
        {R"(DBSWIN::XTF::\\server\share\a.jpg)", outside},
        {std::string{"DBSWIN::XTF::XrayImg\\a\0.jpg", 27}, outside},
        {R"(DBSWIN::XTF::XrayImg\a.jpg:stream)", outside},
    };
    for (const auto& [reference, message] : cases) {
        try {
            resolve_dbswin_virtual_path(practice.path(), reference);
            // Reached when a reference was accepted without an exception; without this line such a
            // case would pass unnoticed.
            ADD_FAILURE() << reference;
        } catch (const ValueError& error) {
            EXPECT_EQ(error.what(), message) << reference;
            // Comparing the text alone would also accept a ValueError that carries the outside
            // message. This line insists that a path outside the practice arrives as the other
            // exception type.
            EXPECT_NE(message, outside) << reference;
        } catch (const PermissionError& error) {
            EXPECT_EQ(error.what(), message) << reference;
        }
    }
    try {
        resolve_dbswin_virtual_path(practice.path(), R"(DBSWIN::XTF::XrayImg\gone.jpg)");
        ADD_FAILURE();
    } catch (const NotFoundError& error) {
        // A well-formed reference to a missing file names the stored file that was looked for,
        // gone.XTF, and not the gone.jpg of the request.
        EXPECT_EQ(error.what(), "file not found: " + (practice / "XrayImg" / "gone.XTF").string());
    }
}

TEST(DbswinReferences, StoredFileNamesGiveOriginalAndPreview)
{
    // The folder of the stored name is dropped and the extension alone decides the type and its
    // folder: .vtf leads to VTF and VidImg, .XTF to XTF and XrayImg. The original keeps its
    // extension as stored, while the preview gets .jpg.
    const auto paths = dbswin_paths(R"(C:\DBS\x\0000000A.vtf)");
    // Stops the test here, since the lines below dereference the result.
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->item_id, R"(dbswin-vtf-VidImg\0000000A.jpg)");
    EXPECT_EQ(paths->orig, R"(DBSWIN::VTF::VidImg\0000000A.vtf)");
    EXPECT_EQ(paths->path, R"(DBSWIN::VTF::VidImg\0000000A.jpg)");
    // Just the last extension is exchanged, so a dot within the name survives.
    EXPECT_EQ(dbswin_paths("a.b.XTF")->path, R"(DBSWIN::XTF::XrayImg\a.b.jpg)");
    for (const char* unusable : {"", "0000000A.BMP", ".xtf", "XTF"})
        EXPECT_EQ(dbswin_paths(unusable), std::nullopt) << unusable;

    // The way back from a reference to the stored name: the folder goes and the extension is taken
    // from the type, so K1.JPG under VTF becomes K1.VTF. Unusable references give no value here
    // instead of an exception.
    const std::vector<std::pair<std::string, std::optional<std::string>>> orgfiles{
        {R"(DBSWIN::XTF::XrayImg\ABC123.jpg)", "ABC123.XTF"},
        {"DBSWIN::VTF::VidImg/K1.JPG", "K1.VTF"},
        {R"(DBSWIN::xtf::XrayImg\a.XTF)", "a.XTF"},
        {"DBSWIN::XTF", std::nullopt},
        {"DBSWIN::JPG::a.jpg", std::nullopt},
    };
    for (const auto& [reference, orgfile] : orgfiles)
        EXPECT_EQ(orgfile_from_virtual_path(reference), orgfile) << reference;
}

TEST(DbswinPatients, TheGuidIsTheDigestOfNumberNamesAndBirthDate)
{
    const sql::Value birthday = text::DateTime{.year = 1980, .month = 2, .day = 1};
    const PatientLike probe{.pnr = "0815", .gdate = birthday, .pnname = "Muster", .pvname = "Probe"};
    // A literal value pins the digest itself. Comparing two calls with each other would still
    // succeed if the calculation changed for both.
    EXPECT_EQ(make_patient_guid(probe), "6366F4CB-29D2-4B69-195B-5B2A0A9E4594");
    // Blanks and tabs around the fields and the case of the names make no difference, but the next
    // check shows that the case of the number does: A1 and a1 are two patients.
    EXPECT_EQ(make_patient_guid({.pnr = " 0815 ", .gdate = birthday, .pnname = "MUSTER ", .pvname = "\tprobe"}),
              make_patient_guid(probe));
    EXPECT_NE(make_patient_guid({.pnr = "A1", .gdate = birthday, .pnname = "Muster", .pvname = "Probe"}),
              make_patient_guid({.pnr = "a1", .gdate = birthday, .pnname = "Muster", .pvname = "Probe"}));
    // A patient without any data still gets a fixed GUID, so empty fields are no error.
    EXPECT_EQ(make_patient_guid({}), "2EDF2958-1665-61C5-C08C-D228E53BBCDC");
    // Umlauts must be folded as well; lowering ASCII letters alone would leave Ö and ö with
    // different digests.
    EXPECT_EQ(make_patient_guid({.pnr = "1", .pnname = "Ölmann", .pvname = "Ärne"}),
              make_patient_guid({.pnr = "1", .pnname = "ölmann", .pvname = "ärne"}));

    EXPECT_EQ(format_date({}), std::nullopt);
    EXPECT_EQ(format_date(std::string{}), std::nullopt);
    EXPECT_EQ(format_time(text::DateTime{}), "00:00:00");
    // Even a well-formed date is refused when it arrives as text; of the texts, the empty one
    // checked above passes as no date.
    EXPECT_THROW(format_date(std::string{"1980-02-01"}), DataError);
}

TEST(DbswinLabels, CodesBecomeTeethAndKindsOfImages)
{
    // Codes 1 to 32 count through four quadrants of eight: 9 is the first tooth of the second, so
    // 21, and 32 is the eighth of the fourth, so 48. Numbers outside that range stay as written.
    // "05" and "+5" are read as the number 5, whereas "060" is not taken for the code 60.
    const std::vector<std::pair<std::string, std::string>> labels{
        {"209", "Panorama"}, {" 60 ", "Bissflügel"}, {"1", "11"},  {"9", "21"},    {"32", "48"},
        {"0", "0"},          {"33", "33"},           {"-4", "-4"}, {"05", "15"},   {"+5", "15"},
        {"060", "060"},      {"A7", "A7"},           {"   ", ""},  {"+40", "+40"},
    };
    for (const auto& [code, label] : labels)
        EXPECT_EQ(dbswin_object_label(code), label) << code;

    // Empty items between commas are skipped, so a list of commas and blanks gives an empty label
    // and no stray separators.
    EXPECT_EQ(dbswin_object_list_label("1, 2,,9"), "11,12,21");
    EXPECT_EQ(dbswin_object_list_label("60,5"), "Bissflügel,15");
    EXPECT_EQ(dbswin_object_list_label(", ,"), "");
    // An area that merely repeats the object's code adds nothing and gives an empty label. The
    // comparison ignores surrounding blanks, as " 5 " against "5" shows.
    EXPECT_EQ(dbswin_area_label("209", "209"), "");
    EXPECT_EQ(dbswin_area_label(" 5 ", "5"), "");
    EXPECT_EQ(dbswin_area_label("5,6", "209"), "15,16");
    EXPECT_THAT(dbswin_anatomic_regions("", "209"), IsEmpty());
    EXPECT_THAT(dbswin_anatomic_regions("6,5", "5"), ElementsAre(15, 16));
    // The regions come out sorted and without duplicates: 25 is 41, 1 is 11, and the second 25
    // disappears.
    EXPECT_THAT(dbswin_anatomic_regions("25,1,25", ""), ElementsAre(11, 41));
    // 60 has a word as its label and therefore gives no region, while 33 and 0 remain as plain
    // numbers.
    EXPECT_THAT(dbswin_anatomic_regions("60,33,0", ""), ElementsAre(0, 33));
    // A number too long for an integer is left out like any other unreadable code, without an
    // exception.
    EXPECT_THAT(dbswin_anatomic_regions("X1,99999999999999999999999", ""), IsEmpty());
    EXPECT_EQ(blob_text(std::string{"\xfc"}), "ü");
}

TEST(DbswinPreviews, StoredPreviewsAreImageBytesOrTheirHexadecimalText)
{
    // Text counts as hexadecimal when its digits form whole bytes, so "abc" with three digits
    // stays as it is. The first result states its length of 4 because it ends in a null byte,
    // which would otherwise be cut off.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"FFD8FF00", std::string{"\xff\xd8\xff\x00", 4}},
        {"ffd8ffe0", std::string{"\xff\xd8\xff\xe0"}},
        {" 89504e47 ", std::string{"\x89PNG"}},
        {"xyz", std::string{"xyz"}},
        {"abc", std::string{"abc"}},
        {"\n\xff\xd8\xff\xe0\n", std::string{"\xff\xd8\xff\xe0"}},
        // A bitmap's last row may end in bytes that look like blanks.
        {" BM\x10\x20\x20", std::string{"BM\x10\x20\x20"}},
        {"  ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [stored, decoded] : cases)
        EXPECT_EQ(decode_kleinbild(stored), decoded) << stored;
    EXPECT_EQ(decode_kleinbild({}), std::nullopt);

    EXPECT_EQ(thumbnail_mimetype_from_bytes("\xff\xd8\xff\xe0"), "image/jpeg");
    EXPECT_EQ(thumbnail_mimetype_from_bytes("BM"), "image/bmp");
    EXPECT_EQ(thumbnail_mimetype_from_bytes("\x89PNG\r\n\x1a\n"), "image/png");
    // Two bytes of a JPEG start are not enough to name the type, and an unknown start gives no
    // value instead of a general type.
    EXPECT_EQ(thumbnail_mimetype_from_bytes("\xff\xd8"), std::nullopt);
}

TEST(DbswinInversion, OnlyXraysWhoseSidecarNamesInvertAreInverted)
{
    const TemporaryFolder practice;
    const os::Path image = practice / "XrayImg" / "A.XTF";
    touch(image);
    // Must run before the sidecars below are written, because it checks that a recording without
    // any is left as it is.
    EXPECT_FALSE(should_invert_image(R"(DBSWIN::XTF::XrayImg\A.jpg)", practice.path(), image));

    touch(practice / "XrayImg" / "A.im0", "[Info]\nGain=1\n");
    // The sidecar A.im0 lacks the word, so the positive answers below come from this second file;
    // the search may not end at the first sidecar it finds.
    touch(practice / "XrayImg" / "Aimo.imo", "[ImageOperations]\n1=Invert\n");
    EXPECT_TRUE(should_invert_image(R"(DBSWIN::XTF::XRAYIMG/A.jpg)", practice.path(), image));
    EXPECT_TRUE(should_invert_image(image.string(), practice.path(), image));
    // The reference alone is not enough: without the path of the image there is no place to look
    // for sidecars.
    EXPECT_FALSE(should_invert_image(R"(DBSWIN::XTF::XrayImg\A.jpg)", practice.path(), {}));
    // XrayImg must be the first folder of the reference and a complete name. A folder of that name
    // below VidImg does not count, and neither does XrayImgA.jpg, which just begins with the same
    // letters.
    EXPECT_FALSE(should_invert_image(R"(DBSWIN::VTF::VidImg\XrayImg\A.jpg)", practice.path(), image));
    EXPECT_FALSE(should_invert_image("DBSWIN::XTF::XrayImgA.jpg", practice.path(), image));

    // Invert has to stand as a word of its own, in any case. Letters, digits and underscores next
    // to it prevent a match, and so do the single bytes e9 and fc, which are letters in Latin-1.
    // What follows an equals sign is not evaluated, so "1=INVERT=0" still inverts.
    const std::vector<std::pair<std::string, bool>> sidecars{
        {"ImageOperations=Invert", true},
        {"1=INVERT=0", true},
        {"invert", true},
        {"Inverted=1", false},
        {"_Invert", false},
        {"\xe9Invert", false},
        {"3Invert", false},
        {"Invert\xfc", false},
        {"", false},
    };
    for (const auto& [text, inverts] : sidecars)
        EXPECT_EQ(sidecar_has_invert(text), inverts) << text;

    // A folder that bears a sidecar's name must not end the search with an error; the answer still
    // comes from the readable sidecar.
    std::filesystem::create_directories(practice / "XrayImg" / "A.im1");
    EXPECT_TRUE(should_invert_image(R"(DBSWIN::XTF::XrayImg\A.jpg)", practice.path(), image));
}

TEST(DbswinImages, FilesAreRecognisedByTheirLeadingBytes)
{
    const TemporaryFolder folder;
    // A DICOM file has 128 free bytes followed by the marker DICM, hence 132 bytes. The second
    // case drops the last one, leaving an incomplete marker that must not be recognised.
    std::string dicom(132, '\0');
    dicom.replace(128, 4, "DICM");
    const std::vector<std::pair<std::string, std::string>> cases{
        {dicom, "application/dicom"},
        {dicom.substr(0, 131), "application/octet-stream"},
        {std::string{"\x08\x00\x18\x00", 4}, "application/dicom"},
        {std::string{"II*\x00", 4}, "image/tiff"},
        {std::string{"\x00\x00\x00\x0cjP  \r\n\x87\n", 12}, "image/jp2"},
        {"\xff\x4f\xff\x51", "image/jp2"},
        {"BM", "image/bmp"},
        {"\xff\xd8\xff", "image/jpeg"},
        {"\x89PNG\r\n\x1a\n", "image/png"},
        {"", "application/octet-stream"},
    };
    for (const auto& [bytes, mimetype] : cases) {
        touch(folder / "file", bytes);
        EXPECT_EQ(detect_image_mimetype(os::Blob::open(folder / "file")), mimetype) << mimetype;
    }
    EXPECT_EQ(extension_from_mimetype("IMAGE/JPEG"), "jpg");
    // The old extension is replaced, not extended. The upper-case type that gave jpg above falls
    // back to bin here, so the two functions treat case differently.
    EXPECT_EQ(build_original_filename("A.B", "IMAGE/JPEG"), "A.bin");
    EXPECT_EQ(build_original_filename("0000000A", "image/tiff"), "0000000A.tif");
}

TEST(DbswinDirectImages, AnswerThePreviewOrTheStoredImageAndTellWhatWentWrong)
{
    const TemporaryFolder practice;
    // 1200 by 800 is four times the expected preview of 300 by 200, so the check below covers both
    // the limit and the kept proportions. Sixteen-bit grey ends as an RGB preview, eight-bit grey
    // as "L".
    imaging::Image deep(imaging::Mode::grey16, 1200, 800);
    touch(practice / "XrayImg" / "0000000A.XTF", imaging::encode_tiff(deep, imaging::TiffCompression::none));
    imaging::Image grey(imaging::Mode::grey8, 100, 50);
    touch(practice / "VidImg" / "0000000B.VTF", imaging::encode_png(grey));
    // The file exists but holds no image, which separates a decoding failure with status 500 from
    // a missing file with 404.
    touch(practice / "XrayImg" / "BROKEN.XTF", "kein Bild");

    const DirectAnswer thumbnail = patient_thumbnail(practice.path(), R"(DBSWIN::XTF::XrayImg\0000000A.jpg)");
    // A failure puts its message into the body, so the body is printed when the status is wrong.
    ASSERT_EQ(thumbnail.status, 200) << thumbnail.body;
    EXPECT_EQ(thumbnail.mimetype, "image/jpeg");
    const imaging::ImageInfo shrunk = imaging::probe(os::Blob(thumbnail.body));
    EXPECT_EQ(shrunk.width, 300U);
    EXPECT_EQ(shrunk.height, 200U);
    EXPECT_EQ(shrunk.mode, "RGB");
    EXPECT_EQ(
        imaging::probe(os::Blob(patient_thumbnail(practice.path(), R"(DBSWIN::VTF::VidImg\0000000B.jpg)").body)).mode,
        "L");

    // The stored bytes are a PNG, yet the answer is a TIFF with a matching file name. The width
    // stays at 100, as this way does not shrink the image.
    const DirectAnswer raw = get_dicom_raw(practice.path(), R"(DBSWIN::VTF::VidImg\0000000B.jpg)");
    EXPECT_EQ(raw.mimetype, "image/tiff");
    EXPECT_EQ(raw.filename, "0000000B.tiff");
    EXPECT_EQ(imaging::probe(os::Blob(raw.body)).width, 100U);

    // Errors come back as answers with a status and plain text, not as exceptions. Two of the
    // messages continue with a path or a cause, so the loop compares their beginnings.
    const std::vector<std::tuple<std::string, int, std::string>> failures{
        {"", 400, "missing path"},
        {"P_1\\a.tif", 400, "invalid path"},
        {R"(DBSWIN::XTF::XrayImg\gone.jpg)", 404, "file not found: "},
        {R"(DBSWIN::XTF::XrayImg\BROKEN.jpg)", 500, "thumbnail error: "},
    };
    for (const auto& [path, status, body] : failures) {
        const DirectAnswer answer = patient_thumbnail(practice.path(), path);
        EXPECT_EQ(answer.status, status) << path;
        EXPECT_THAT(answer.body, testing::StartsWith(body)) << path;
        EXPECT_EQ(answer.mimetype, "text/plain") << path;
    }
    EXPECT_THAT(get_dicom_raw(practice.path(), R"(DBSWIN::XTF::XrayImg\BROKEN.jpg)").body,
                testing::StartsWith("dicom raw error: "));
}

} // namespace
} // namespace tavrinox::dbswin
