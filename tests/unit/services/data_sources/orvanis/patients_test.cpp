/*
 * Checks what an Orvanis source reads from its archive: patient lists and searches, details,
 * recordings and findings, and the read-only database layer below them. The patient tests fill the
 * archive first and then call started(), which builds, configures and initializes a source under
 * the key "praxis"; that key prefixes the ids and paths it returns. Records come back as JSON, and
 * texts() picks one key out of each for comparison. The last tests work on ArchiveDatabase and its
 * schema directly, without a source.
 */
#include <fmt/core.h>
#include <gmock/gmock.h>

#include "platform/errors.h"
#include "services/data_sources/orvanis/archive_database.h"
#include "services/data_sources/orvanis/models.h"
#include "tests/unit/services/data_sources/orvanis/archive_fixture.h"

namespace tavrinox::orvanis {
namespace {

using testing::ElementsAre;

std::vector<std::string> texts(const std::vector<Json>& records, const std::string& key)
{
    std::vector<std::string> result;
    for (const Json& record : records)
        result.push_back(record_text(record, key));
    return result;
}

class OrvanisPatients : public testing::Test {
protected:
    // The overrides are applied to the archive's settings as a JSON merge patch: nested objects
    // are combined, and a null removes a key. A second call replaces source_, and a reference
    // returned earlier then dangles.
    OrvanisSource& started(Json overrides = Json::object())
    {
        Json settings = archive_.settings();
        settings.merge_patch(overrides);
        source_ = std::make_unique<OrvanisSource>(settings, "praxis");
        source_->configure();
        source_->initialize();
        return *source_;
    }

    TestArchive archive_;
    std::unique_ptr<OrvanisSource> source_;
};

TEST_F(OrvanisPatients, ListIsNewestRecordingFirstAndSearchFindsEveryMatch)
{
    const auto mueller =
        archive_.add_patient("Müller", "Jürgen", {{"Birthday", "1961-04-09 00:00:00"}, {"CardId", "4711"}});
    const auto berger = archive_.add_patient("Berger", "Anna", {{"IsDeleted", true}});
    const auto kern = archive_.add_patient("Kern", "Petra_");
    archive_.add_patient("Ohne", "Aufnahme");
    archive_.add_media(mueller, "P_1\\a.tif", "2023-01-05 10:00:00");
    archive_.add_media(mueller, "P_1\\b.tif", "2024-02-06 11:00:00");
    // Deleted and hidden recordings still count for the date.
    archive_.add_media(berger, "P_2\\a.tif", "2025-03-07 12:00:00", {{"IsDeleted", true}});
    archive_.add_media(kern, "P_3\\a.tif", "2024-09-01 08:00:00", {{"IsHidden", true}});

    auto& orvanis = started();
    // The newest recording decides: Berger (7 March 2025), Kern (1 September 2024), Müller (6
    // February 2024). Berger is listed although the patient row itself is marked as deleted. The
    // limit of 3 leaves out the patient without recordings.
    const auto newest = orvanis.list_patients("", 3);
    EXPECT_THAT(texts(newest, "nachname"), ElementsAre("Berger", "Kern", "Müller"));
    EXPECT_THAT(texts(newest, "letzte_aufnahme"), ElementsAre("07.03.2025", "01.09.2024", "06.02.2024"));
    // Single braces are placeholders for fmt, doubled ones are the braces of the JSON. The test
    // sets no GUID for this patient, so it is taken from the row itself, and dump() puts it in
    // quotes.
    EXPECT_EQ(newest[2],
              Json::parse(fmt::format(R"({{"source": "praxis", "source_id": "{0}", "id": "praxis:{0}",
        "guid": {1}, "nachname": "Müller", "vorname": "Jürgen", "geburtsdatum": "09.04.1961",
        "karteinummer": "4711", "cardid": "4711", "letzte_aufnahme": "06.02.2024"}})",
                                      mueller, Json(record_text(newest[2], "guid")).dump())));
    const auto all = orvanis.list_patients("", 10);
    ASSERT_EQ(all.size(), 4U);
    // The patient without recordings comes last. A missing card number is null here, whereas
    // missing dates are empty text.
    EXPECT_EQ(all[3]["letzte_aufnahme"], "");
    EXPECT_EQ(all[3]["karteinummer"], nullptr);
    EXPECT_EQ(all[3]["geburtsdatum"], "");

    // A query may match part of the last name, the first name or the card number: "er" is in
    // Berger, Kern and Müller, "471" in the card 4711. In "P_tra" the underscore stands for the
    // "e" of "Petra_". The last query contains a quote, which must stay part of the search text,
    // so it finds nobody.
    const std::pair<std::string, std::vector<std::string>> searches[] = {
        {"er", {"Berger", "Kern", "Müller"}}, // Last name, and no limit applies.
        {"Jürg", {"Müller"}},
        {"471", {"Müller"}},
        {"P_tra", {"Kern"}}, // A LIKE wildcard keeps its meaning.
        {"'; DROP TABLE \"Patient\"; --", {}},
    };
    for (const auto& [query, expected] : searches) {
        auto found = texts(orvanis.list_patients(query, 1), "nachname");
        std::ranges::sort(found);
        EXPECT_EQ(found, expected) << query;
    }
}

TEST_F(OrvanisPatients, CardNumbersFindEveryPatientWhoseCardNumberHoldsOneOfThem)
{
    for (const char* card : {"1001", " 1001", "01001", "A12", "10-01", "1002", "4711"})
        archive_.add_patient(fmt::format("Karte {}", card), "Kai", {{"CardId", card}});
    // Shares card 4711 with a patient above and has two recordings, yet must come back as a single
    // row.
    const auto newest = archive_.add_patient("Neu", "Kai", {{"CardId", "4711"}});
    archive_.add_media(newest, "P_9\\a.tif", "2023-01-05 10:00:00");
    archive_.add_media(newest, "P_9\\b.tif", "2024-02-06 11:00:00");
    archive_.add_patient("Ohne", "Karte");

    // More numbers than one statement takes, the last of them found only in a later one.
    std::vector<std::string> numbers{"1001", "a12", "9999", std::string(70, '1')};
    // With the other five these make 1205 numbers. The seventy ones exceed a 64-bit integer and
    // 9999 belongs to nobody; neither may disturb the rest of the search.
    for (int number = 20'000; number < 21'200; ++number)
        numbers.push_back(std::to_string(number));
    numbers.push_back("4711");
    // Case, leading blanks and leading zeros do not matter: "a12" finds the card A12, and "1001"
    // finds " 1001" and "01001", but not 1002.
    const auto found = started().list_patients_of_card_numbers(numbers);
    ASSERT_TRUE(found);
    // "01001" comes along; "10-01" reduces to 1001 as well, but no search for that text finds it.
    EXPECT_THAT(
        texts(*found, "nachname"),
        testing::UnorderedElementsAre("Karte 1001", "Karte  1001", "Karte 01001", "Karte A12", "Karte 4711", "Neu"));
    // The rows are those of the list, with the date of the newest recording.
    const auto listed = std::ranges::find(*found, Json("Neu"), [](const Json& row) { return row["nachname"]; });
    ASSERT_NE(listed, found->end());
    EXPECT_EQ(*listed, source_->list_patients("Neu", 1).at(0));
    EXPECT_EQ((*listed)["letzte_aufnahme"], "06.02.2024");
    // No numbers give an empty list, which differs from a result without a list.
    EXPECT_THAT(*source_->list_patients_of_card_numbers({}), testing::IsEmpty());
}

TEST_F(OrvanisPatients, ByGuidAndForSingleSignOnFindOnlyExactMatches)
{
    const auto id = archive_.add_patient("Weiß", "Ölaf", {{"Guid", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}});
    archive_.add_patient("Weiß", "Ute", {{"CardId", "77"}});
    auto& orvanis = started();

    // The form differs from a row of the patient list: the card number is under "kartei" as well
    // as "cardid", its absence is empty text instead of null, and there is no date of the last
    // recording.
    EXPECT_EQ(orvanis.get_patient_by_guid("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
              Json::parse(fmt::format(R"({{"source": "praxis", "source_id": "{0}", "id": "praxis:{0}",
                  "guid": "6F9619FF-8B86-D011-B42D-00C04FC964FF", "nachname": "Weiß", "vorname": "Ölaf",
                  "geburtsdatum": "", "kartei": "", "cardid": ""}})",
                                      id)));
    EXPECT_EQ(orvanis.get_patient_by_guid("6F9619FF"), std::nullopt);

    // Card number, first name and last name must all agree: "Weis" fails on the last name, and "7"
    // fails on the card although 77 begins with it.
    EXPECT_EQ(record_text(*orvanis.find_patient_for_sso("77", "Ute", "Weiß"), "name"), "Weiß, Ute");
    EXPECT_EQ(orvanis.find_patient_for_sso("77", "Ute", "Weis"), std::nullopt);
    EXPECT_EQ(orvanis.find_patient_for_sso("7", "Ute", "Weiß"), std::nullopt);
}

TEST_F(OrvanisPatients, DetailsListOneRecordingPerRootNode)
{
    const auto patient = archive_.add_patient("Zahn", "Zora", {{"CardId", "12"}});
    // The newest row of a group with a listed file stands for it.
    archive_.add_media(patient, "P_1\\g1.png", "2024-03-03 10:00:00", {{"RootNode", "G1"}});
    // Although g1.png is the newest row of G1, it is not a listed file type, so this row stands
    // for the group.
    archive_.add_media(patient, "P_1\\g1-new.tif", "2024-03-02 10:00:00", {{"RootNode", "G1"}});
    archive_.add_media(patient, "P_1\\g1-old.tif", "2024-03-01 10:00:00", {{"RootNode", "G1"}});
    // Without a root node every row stands alone.
    archive_.add_media(patient, "P_1\\s1.DCM", "2024-02-01 09:00:00",
                       {{"RootNode", ""}, {"PreviewFilePath", "P_1\\s1.jpg"}});
    archive_.add_media(patient, "P_1\\s2.jpeg", "2024-02-01 09:00:00",
                       {{"RootNode", ""}, {"MediaBaseDescriptorId", panoramic}});
    // A ".dxm" group: its newest row in the details, the older ".tif" row in the list by GUID.
    archive_.add_media(patient, "P_1\\g2.dxm", "2024-01-02 10:00:00", {{"RootNode", "G2"}});
    archive_.add_media(patient, "P_1\\g2.tif", "2024-01-01 10:00:00", {{"RootNode", "G2"}});
    // Never listed.
    archive_.add_media(patient, "P_1\\deleted.tif", "2025-01-01 10:00:00", {{"IsDeleted", true}});
    archive_.add_media(patient, "P_1\\hidden.tif", "2025-01-01 10:00:00", {{"IsHidden", true}});
    archive_.add_media(patient, "P_1\\sketch.tif", "2025-01-01 10:00:00", {{"MediaBaseDescriptorId", untranslated}});
    archive_.add_media(patient, "P_1\\photo.png", "2025-01-01 10:00:00");
    auto& orvanis = started();

    const auto details = orvanis.get_patient_details(std::to_string(patient));
    ASSERT_TRUE(details);
    EXPECT_EQ(orvanis.get_patient_details("praxis:" + std::to_string(patient)), details);
    const auto recordings = recordings_of(*details);
    // Ordered from the newest to the oldest. The rows s1 and s2 have the same time and appear in
    // the order in which they were added.
    EXPECT_THAT(
        texts(recordings, "orig"),
        ElementsAre("praxis::P_1\\g1-new.tif", "praxis::P_1\\s1.DCM", "praxis::P_1\\s2.jpeg", "praxis::P_1\\g2.dxm"));
    EXPECT_THAT(texts(recordings, "typ"), ElementsAre("Zahnfilm", "Zahnfilm", "Panorama", "Zahnfilm"));
    // Only s1 has a preview path and shows it; the other recordings get the marker GENERATE_LATER
    // in its place.
    EXPECT_THAT(texts(recordings, "path"),
                ElementsAre("praxis::GENERATE_LATER", "praxis::P_1\\s1.jpg", "praxis::GENERATE_LATER",
                            "praxis::GENERATE_LATER"));
    EXPECT_THAT(texts(recordings, "mime_type"),
                ElementsAre("image/tiff", "application/dicom", "image/jpeg", "application/octet-stream"));
    EXPECT_EQ(recordings[0]["datum"], "02.03.2024");
    EXPECT_EQ(recordings[0]["aufnahmezeit"], "10:00:00");
    EXPECT_EQ((*details)["cardid"], "12");
    EXPECT_FALSE(recordings[0].contains("ORVANIS"));

    // The list by GUID also leaves out s2.jpeg and represents G2 by its .tif row. Its records have
    // other keys: "ORVANIS" is set and "source_id" is missing.
    const auto by_guid = orvanis.list_patient_images_by_guid(record_text(*details, "guid"));
    EXPECT_THAT(texts(by_guid, "orig"),
                ElementsAre("praxis::P_1\\g1-new.tif", "praxis::P_1\\s1.DCM", "praxis::P_1\\g2.tif"));
    EXPECT_EQ(by_guid[0]["ORVANIS"], true);
    EXPECT_FALSE(by_guid[0].contains("source_id"));
}

TEST_F(OrvanisPatients, IdsThatNameNoPatientGiveNothing)
{
    const std::string id = std::to_string(archive_.add_patient("Da", "Jemand"));
    auto& orvanis = started();
    // The rest of the id must be a number and nothing else; trailing text is not cut off to rescue
    // it. The key of another source is refused even before a valid number.
    for (const std::string& wrong : std::vector<std::string>{"999999", "praxis:999999", "praxis:" + id + " OR 1=1",
                                                             "praxis:", "other:" + id, id + "x"})
        EXPECT_EQ(orvanis.get_patient_details(wrong), std::nullopt) << wrong;
    EXPECT_TRUE(orvanis.get_patient_details("praxis:" + id));
}

TEST_F(OrvanisPatients, FindingsBelongToTheImageThatIsNotDeleted)
{
    const auto patient = archive_.add_patient("Befund", "Berta");
    const auto image =
        archive_.add_media(patient, "P_1\\a.tif", "2024-01-01 10:00:00", {{"AnatomicRegions", "11;12, 13"}});
    const auto gone = archive_.add_media(patient, "P_1\\gone.tif", "2024-01-01 10:00:00", {{"IsDeleted", true}});
    const auto finding = [&](std::int64_t media, const std::string& text, const std::string& noted, bool deleted) {
        archive_.insert("Finding",
                        {{"AssociatedMediaId", media},
                         {"Description", text},
                         {"AnatomicRegions", "12"},
                         {"CreationTimeStamp", noted},
                         {"IsDeleted", deleted}});
    };
    finding(image, "Karies distal", "2024-01-02 08:15:00", false);
    finding(image, "Kontrolle", "2024-02-02 09:45:00", false);
    finding(image, "Verworfen", "2024-03-02 09:45:00", true);
    finding(gone, "Weg", "2024-03-02 09:45:00", false);
    auto& orvanis = started();

    // Of the four findings two drop out: one is deleted itself, the other belongs to a deleted
    // image. The remaining two come newest first, and the reported time has no seconds.
    const auto findings = orvanis.get_findings_for_image_path("praxis::P_1\\a.tif");
    EXPECT_EQ(orvanis.get_findings_for_image_path("P_1\\a.tif"), findings);
    EXPECT_THAT(texts(findings, "description"), ElementsAre("Kontrolle", "Karies distal"));
    EXPECT_EQ(findings[0]["date"], "02.02.2024 09:45");
    EXPECT_EQ(findings[0]["region"], "12");
    // The key of another source, a deleted recording, an empty path and a different letter case
    // each lead to no findings, so the path must match the stored one exactly.
    for (const std::string path : {"other::P_1\\a.tif", "P_1\\gone.tif", "", "P_1\\A.TIF"})
        EXPECT_THAT(orvanis.get_findings_for_image_path(path), testing::IsEmpty()) << path;

    EXPECT_EQ(orvanis.get_anatomic_regions_for_path("praxis::P_1\\a.tif"),
              Json::parse(R"({"raw": "11;12, 13", "items": [11, 12, 13]})"));
    EXPECT_EQ(orvanis.get_anatomic_regions_for_path("other::P_1\\a.tif"), Json::parse(R"({"raw": null, "items": []})"));
}

TEST(OrvanisRecords, AnatomicRegionsAndFileTypes)
{
    // Parts are trimmed, empty ones dropped and digits turned into numbers, so " 11 ; x ,," leaves
    // 11 and "x". A value that is already a list passes through unchanged.
    EXPECT_EQ(parse_anatomic_regions(" 11 ; x ,,"), Json::parse(R"([11, "x"])"));
    EXPECT_EQ(parse_anatomic_regions(nullptr), Json::array());
    EXPECT_EQ(parse_anatomic_regions(Json::array({"a"})), Json::array({"a"}));

    // The backslash has to count as a folder separator: ".hidden" is then a name without an
    // extension instead of the extension "hidden". Letter case is ignored, and "jpeg" is shortened
    // to "jpg".
    const std::pair<std::string_view, std::pair<std::string, std::string>> types[] = {
        {"P_1\\A.TIF", {"image/tiff", "tif"}},
        {"P_1/b.dcm", {"application/dicom", "dcm"}},
        {"x.jpeg", {"image/jpeg", "jpg"}},
        {"", {"application/octet-stream", ""}},
        {"P_1\\.hidden", {"application/octet-stream", ""}},
        {"a.DXM", {"application/octet-stream", "dxm"}},
    };
    for (const auto& [path, expected] : types)
        EXPECT_EQ(record_file_metadata(path), expected) << path;
}

TEST(OrvanisArchive, RefusesEveryStatementThatWouldChangeIt)
{
    TestArchive archive;
    const auto patient = archive.add_patient("Fest", "Bleibt");
    ArchiveDatabase database(connection_string(archive.settings()["DATABASE"]));

    // Insert and update share one wording, delete and drop another. The lower-case delete and the
    // delete behind a SELECT show why checking the first word in capitals would not be enough.
    const std::pair<std::string, std::string> writes[] = {
        {R"(INSERT INTO "Patient" ("PatientId") VALUES (1))", "'Patient' zu schreiben (Neu/Update)"},
        {R"(UPDATE "MediaBase" SET "IsDeleted" = 1)", "'MediaBase' zu schreiben (Neu/Update)"},
        {R"(delete from "Patient")", "'Patient' zu schreiben (Löschen)"},
        {R"(DROP TABLE "Finding")", "'Finding' zu schreiben (Löschen)"},
        {R"(SELECT 1; DELETE FROM "Patient")", "zu schreiben"},
    };
    for (const auto& [statement, message] : writes) {
        EXPECT_THAT(
            [&] { database.query(sql::Statement{statement}); },
            testing::ThrowsMessage<RuntimeErrorReadOnly>(testing::HasSubstr("READ-ONLY BLOCK: Versuch auf Tabelle")))
            << statement;
        EXPECT_THAT([&] { database.query(sql::Statement{statement}); },
                    testing::ThrowsMessage<RuntimeErrorReadOnly>(testing::HasSubstr(message)));
    }
    sql::Select select(archive_schema(), "Patient");
    select.columns({"PatientId"});
    // Reading still works after the refusals, and the patient row is still there.
    EXPECT_EQ(database.query(select).at(0).at(0).integer(), patient);
}

TEST(OrvanisArchive, ConnectionStringsKeepEachSettingInItsPlace)
{
    // The driver is put in braces in each case, other values when they contain a semicolon, a
    // closing brace or a leading blank. A closing brace inside is doubled, so "a;b}" becomes
    // {a;b}}}. That keeps "a;Trusted_Connection=yes" within the password. A trusted connection,
    // "yes" in any of the spellings used here, takes effect when UID is empty and then drops the
    // password; with the user "sa" it is ignored. The value "{db}" is passed on as it stands.
    const std::pair<Json, std::string> cases[] = {
        {{{"DRIVER", "ODBC Driver 18 for SQL Server"},
          {"SERVER", "PRAXIS\\SQLEXPRESS"},
          {"DATABASE", "Orvanis"},
          {"UID", "sa"},
          {"PWD", "geheim"},
          {"TRUSTED_CONNECTION", "no"}},
         "Driver={ODBC Driver 18 for SQL Server};Server=PRAXIS\\SQLEXPRESS;Database=Orvanis;UID=sa;PWD=geheim;"},
        {{{"DRIVER", "SQL Server"},
          {"SERVER", "srv"},
          {"DATABASE", "db"},
          {"UID", "sa"},
          {"PWD", "a;b}"},
          {"TRUSTED_CONNECTION", "yes"}},
         "Driver={SQL Server};Server=srv;Database=db;UID=sa;PWD={a;b}}};"},
        {{{"DRIVER", "SQL Server"},
          {"SERVER", "srv"},
          {"DATABASE", "db"},
          {"UID", ""},
          {"PWD", "alt"},
          {"TRUSTED_CONNECTION", "Yes"}},
         "Driver={SQL Server};Server=srv;Database=db;UID=;PWD=;Trusted_Connection=yes;"},
        {{{"DRIVER", "SQL Server"},
          {"SERVER", "srv"},
          {"DATABASE", "db"},
          {"UID", "sa"},
          {"PWD", "a;Trusted_Connection=yes"}},
         "Driver={SQL Server};Server=srv;Database=db;UID=sa;PWD={a;Trusted_Connection=yes};"},
        {{{"DRIVER", "SQL Server"}, {"SERVER", " srv"}, {"DATABASE", "{db}"}, {"PWD", "p}w"}},
         "Driver={SQL Server};Server={ srv};Database={db};UID=;PWD={p}}w};"},
    };
    for (const auto& [settings, expected] : cases)
        EXPECT_EQ(connection_string(settings), expected) << settings.dump();
}

TEST(OrvanisArchive, TheCatalogueJoinsOverEveryNavigation)
{
    TestArchive archive;
    ArchiveDatabase database(connection_string(archive.settings()["DATABASE"]));
    const sql::Schema& schema = archive_schema();
    // The fixed number guards the loop: a table lost from the schema would otherwise go untested
    // without a failure. It has to change along with the schema.
    ASSERT_EQ(schema.tables.size(), 23U);
    for (const sql::Table& table : schema.tables) {
        for (const sql::Navigation& navigation : table.navigations) {
            // Two navigations that name each other must agree: the inverse leads back to this
            // table and names this navigation. Those without an inverse skip this check but not
            // the query below.
            if (!navigation.inverse.empty()) {
                const sql::Navigation& inverse = schema.table(navigation.target).navigation(navigation.inverse);
                EXPECT_EQ(inverse.target, table.name) << navigation.name;
                EXPECT_EQ(inverse.inverse, navigation.name) << navigation.name;
            }
            sql::Select select(schema, table.name);
            select.join(navigation.name).columns({table.columns.front().name});
            // The rows do not matter and may be none; the database only has to accept the tables
            // and columns named by the join.
            EXPECT_NO_THROW(database.query(select)) << table.name << "." << navigation.name;
        }
    }
}

TEST(OrvanisArchive, NavigationsLeadToTheRowsThatTheirReferencesName)
{
    TestArchive archive;
    ArchiveDatabase database(connection_string(archive.settings()["DATABASE"]));
    const auto patient = archive.add_patient("Kern", "Ida");
    const auto without_media = archive.add_patient("Leer", "Ohne");
    archive.add_media(patient, "P_1\\a.tif", "2024-01-01 10:00:00", {{"IsDeleted", true}});
    archive.add_media(patient, "P_1\\b.tif", "2024-01-02 10:00:00",
                      {{"IsHidden", true}, {"MediaBaseDescriptorId", panoramic}});
    // Inserted without a patient or a descriptor, so it must not raise any of the counts below.
    archive.insert("MediaBase", {{"MediaFile", "P_9\\c.tif"}});

    // Counted in the database, without loading a row.
    const auto count = [&](std::string_view table, std::string_view navigation, std::string_view column,
                           const sql::Value& value) {
        // A plain column belongs to the queried table, one with a navigation in front to the
        // joined table: "patient.LastName" filters media by their patient.
        sql::Select select(archive_schema(), table);
        select.join(navigation).where(column, value);
        return database.query(select.count()).at(0).at(0).integer();
    };
    // Deleted and hidden items are the reader's business, and an item without a patient belongs to none.
    EXPECT_EQ(count("Patient", "media", "PatientId", patient), 2);
    EXPECT_EQ(count("Patient", "media", "PatientId", without_media), 0);
    EXPECT_EQ(count("MediaBaseDescriptor", "media", "MediaBaseDescriptorId", panoramic), 1);
    EXPECT_EQ(count("MediaBase", "patient", "patient.LastName", std::string{"Kern"}), 2);
    // This is a.tif. No descriptor was given for it, so the count relies on add_media filling in
    // the intraoral one.
    EXPECT_EQ(count("MediaBase", "descriptor", "descriptor.MediaBaseDescriptorId", intraoral), 1);
}

} // namespace
} // namespace tavrinox::orvanis
