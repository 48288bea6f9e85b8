/*
 * Pins down how the selected patient and the recently opened patients are kept in a web session.
 * The tests write through the session functions, or put raw values under the session keys, and
 * then read back through the same functions, so the stored form matters only where damage or
 * leftovers are tested. One session object per test carries the state from step to step, which
 * makes the order of the calls part of each test. The last two tests need no session: they look up
 * image references in a patient's details.
 */
#include "services/patient_session/patient_session.h"

#include <gmock/gmock.h>

#include "tests/unit/support/scripted_archives.h"

namespace tavrinox {
namespace {

using testing::ElementsAre;

// Puts one patient into the scripted archive before start(). Tests that load a patient find this
// "Müller, Max" under the id "a:1", that is the archive key and the patient's own id.
class PatientSessionTest : public RegistryTest {
protected:
    PatientSessionTest()
    {
        a_.patients = {{.id = "1", .last_name = "Müller", .first_name = "Max"}};
        start();
    }

    // Reduces the recent list to its ids, in list order, so that a test can compare order and
    // content at once.
    std::vector<std::string> recent_ids(std::int64_t user_id = 7) const
    {
        return column(get_recent_patients(session_, user_id), "id");
    }

    web::Session session_;
};

// Builds a record whose values derive from the id, such as "Na:3" as the surname of "a:3". Keys in
// extra replace these values or are added to them.
Json patient(const std::string& id, Json extra = Json::object())
{
    Json record = {{"id", id}, {"guid", "G" + id}, {"nachname", "N" + id}, {"vorname", "V" + id}};
    record.update(extra);
    return record;
}

TEST_F(PatientSessionTest, TheRecentListKeepsFivePatientsOnceEachNewestFirst)
{
    // Six patients go in and five stay: "a:1", the oldest, drops out.
    for (const char* id : {"a:1", "a:2", "a:3", "a:4", "a:5", "a:6"})
        remember_recent_patient(session_, 7, patient(id));
    EXPECT_THAT(recent_ids(), ElementsAre("a:6", "a:5", "a:4", "a:3", "a:2"));

    // Opening a patient again moves the entry to the front instead of adding a second one, and the
    // newer data wins: the surname is now "Neu" rather than "Na:3".
    remember_recent_patient(session_, 7, patient("a:3", {{"nachname", "Neu"}}));
    EXPECT_THAT(recent_ids(), ElementsAre("a:3", "a:6", "a:5", "a:4", "a:2"));
    EXPECT_EQ(get_recent_patients(session_, 7).front()["nachname"], "Neu");

    // A record without a usable id is ignored and pushes nobody out. patient("") still has the
    // GUID "G", so it is the id that decides.
    for (const Json& nobody : {Json(nullptr), Json::object(), patient(""), Json{{"id", nullptr}}})
        remember_recent_patient(session_, 7, nobody);
    EXPECT_EQ(recent_ids().size(), 5U);
    EXPECT_TRUE(recent_ids(8).empty()) << "each user has a list of their own";
}

TEST_F(PatientSessionTest, TheLogoutDropsTheListsOfEveryUserOfTheSession)
{
    remember_recent_patient(session_, 7, patient("a:1"));
    remember_recent_patient(session_, 8, patient("a:2"));
    // A session value that does not belong to the recent lists must survive the clearing.
    session_.set("viewer_source", "a");
    clear_recent_patients(session_);
    EXPECT_TRUE(recent_ids(7).empty());
    EXPECT_TRUE(recent_ids(8).empty());
    EXPECT_EQ(session_.get("viewer_source"), "a");
}

TEST_F(PatientSessionTest, ADamagedRecentListReadsAsWhatIsLeftOfIt)
{
    // A value of the wrong type reads as an empty list instead of raising an error.
    session_.set(recent_patients_session_key(7), "kaputt");
    EXPECT_TRUE(recent_ids().empty());
    // Damage is handled entry by entry: the text, the empty object and the entry with an empty id
    // are skipped, and the good one between them is still returned.
    session_.set(recent_patients_session_key(7), Json::array({"text", Json::object(), patient("a:1"), {{"id", ""}}}));
    EXPECT_THAT(recent_ids(), ElementsAre("a:1"));
}

TEST_F(PatientSessionTest, CardNumberAndFileNumberStandInForEachOther)
{
    // The empty cardid counts as missing, so the value of karteinummer fills it, both in the
    // active patient and in the recent entry.
    const Json record = patient("a:1", {{"karteinummer", "K7"}, {"cardid", ""}});
    select_active_patient(session_, *registry_, record);
    remember_recent_patient(session_, 7, record);
    EXPECT_EQ(read_active_patient(session_)->cardid, "K7");
    const Json entry = get_recent_patients(session_, 7).front();
    EXPECT_EQ(entry["cardid"], "K7");
    EXPECT_EQ(entry["karteinummer"], "K7");
}

TEST_F(PatientSessionTest, TheDisplayNameDropsMissingParts)
{
    // The results are those of joining both parts with ", " and then stripping spaces and commas
    // from the two ends. " O'Neil," and "<b> ," join to " O'Neil,, <b> ,", which leaves "O'Neil,,
    // <b>". Markup is kept as it is, so escaping is not done at this stage.
    const std::pair<Json, std::string> cases[] = {
        {{{"nachname", "Müller"}, {"vorname", "Max"}}, "Müller, Max"},
        {{{"nachname", "Müller"}, {"vorname", nullptr}}, "Müller"},
        {{{"vorname", "Max"}}, "Max"},
        {Json::object(), ""},
        {{{"nachname", " O'Neil,"}, {"vorname", "<b> ,"}}, "O'Neil,, <b>"},
    };
    for (const auto& [record, name] : cases) {
        const ActivePatient value = active_patient_from_record(*registry_, record);
        EXPECT_EQ(value.name, name) << record.dump();
        // A record without an id still yields a value, but one with an empty id and no permission
        // to store images.
        EXPECT_EQ(value.id, "");
        EXPECT_FALSE(value.can_store_images);
    }
}

TEST_F(PatientSessionTest, TheSessionGivesBackWhatWasWrittenWhileAGuidSaysAPatientIsSelected)
{
    // Each field gets a value that is neither empty nor false, so a field lost on the way through
    // the session shows up as a difference.
    const ActivePatient written{.id = "a:1",
                                .guid = "Ga:1",
                                .source = "a",
                                .source_id = "1",
                                .name = "Müller, Max",
                                .cardid = "K7",
                                .geburtsdatum = "01.02.1990",
                                .can_store_images = true,
                                .image_path = "a::P_1\\bild.dcm",
                                .image_mmoid = "9",
                                .viewer_source = "a",
                                .image_refused = true};
    write_active_patient(session_, written);
    const auto read = read_active_patient(session_);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::tie(read->id, read->guid, read->source, read->source_id, read->name, read->cardid,
                       read->geburtsdatum, read->can_store_images, read->image_path, read->image_mmoid,
                       read->viewer_source, read->image_refused),
              std::tie(written.id, written.guid, written.source, written.source_id, written.name, written.cardid,
                       written.geburtsdatum, written.can_store_images, written.image_path, written.image_mmoid,
                       written.viewer_source, written.image_refused));
    EXPECT_TRUE(is_selected_patient(session_, "a:1"));
    // The comparison of ids is exact: letter case and a trailing space make another patient, and
    // an empty id matches nobody.
    for (const char* other : {"", "a:2", "A:1", "a:1 "})
        EXPECT_FALSE(is_selected_patient(session_, other)) << other;

    // Writing replaces the former patient as a whole. Image keys that the new record leaves empty
    // have to vanish from the session, or the image of "a:1" would be offered for "a:2".
    write_active_patient(session_, {.id = "a:2", .name = "Ohne GUID"});
    EXPECT_EQ(read_active_patient(session_), std::nullopt) << "a record without GUID selects nobody";
    EXPECT_FALSE(is_selected_patient(session_, "a:2"));
    for (const char* key : {"active_image_path", "active_image_refused"})
        EXPECT_FALSE(session_.contains(key)) << key << ": nothing of the patient before is left";
}

TEST_F(PatientSessionTest, AnotherPatientDoesNotInheritTheImageToOpen)
{
    // Attaches an image and its warning to the patient who is selected at that moment. value()
    // throws if nobody is, so a selection has to come first.
    const auto hand_off_image = [&] {
        ActivePatient handed = read_active_patient(session_).value();
        handed.image_path = handed.image_mmoid = handed.viewer_source = "a::P_1\\bild.dcm";
        handed.image_refused = true;
        write_active_patient(session_, handed);
    };
    select_active_patient(session_, *registry_, patient("a:1"));
    hand_off_image();

    select_active_patient(session_, *registry_, patient("a:1"));
    EXPECT_EQ(read_active_patient(session_)->image_path, "a::P_1\\bild.dcm") << "the same patient keeps it";
    EXPECT_TRUE(read_active_patient(session_)->image_refused) << "and its warning";

    // A different id is what drops the image, its mmoid, the viewer and the warning. Concatenating
    // the three texts below checks in one go that each is empty.
    select_active_patient(session_, *registry_, patient("a:2"));
    const ActivePatient other = read_active_patient(session_).value();
    EXPECT_EQ(other.id, "a:2");
    EXPECT_EQ(other.image_path + other.image_mmoid + other.viewer_source, "");
    EXPECT_FALSE(other.image_refused);

    // Releasing the patient takes the image and its viewer with it, and keeps the recent patients.
    hand_off_image();
    session_.set(recent_patients_session_key(7), Json::array({patient("a:2")}));
    clear_active_patient(session_);
    std::vector<std::string> kept;
    // Listing the keys that remain, instead of probing known ones, also catches a key of the
    // active patient that clearing forgot.
    for (const auto& [key, value] : session_.data().items())
        kept.push_back(key);
    EXPECT_THAT(kept, ElementsAre("recent_patients:7"));
}

TEST_F(PatientSessionTest, TheActivePatientIsLoadedByIdElseByGuid)
{
    EXPECT_EQ(get_current_active_patient(session_, *registry_), std::nullopt);
    EXPECT_TRUE(a_.calls("details").empty()) << "nothing selected asks nobody";

    // The id alone finds the patient here, since the GUID is one that the archive does not know.
    write_active_patient(session_, {.id = "a:1", .guid = "unbekannt"});
    EXPECT_EQ(text::field(*get_current_active_patient(session_, *registry_), "nachname"), "Müller");

    // The archive answers that it has no "a:9". That answer is final, although the GUID would lead
    // to an existing patient.
    write_active_patient(session_, {.id = "a:9", .guid = "guid-a1"});
    EXPECT_EQ(get_current_active_patient(session_, *registry_), std::nullopt) << "an unknown id is not tried by GUID";

    // The selection is still "a:9" with "guid-a1". Now the lookup by id fails with an error
    // instead of an answer, so the GUID is tried, and "Müller" can only have come from there. Both
    // the archive's error and the failed load must be logged.
    a_.fail_on("details");
    std::optional<Json> found;
    const std::string log = log_of([&] { found = get_current_active_patient(session_, *registry_); });
    EXPECT_THAT(log, testing::HasSubstr("Datenquelle 'a' Fehler bei get_patient_details: kaputt"));
    EXPECT_THAT(log,
                testing::HasSubstr("Aktiver Patient konnte nicht geladen werden: Das Archiv 'Scripted' antwortet"));
    ASSERT_TRUE(found);
    EXPECT_EQ(text::field(*found, "nachname"), "Müller");
}

TEST_F(PatientSessionTest, TheReferencesOfTheRecordingsAreEveryPathThatAPageMayAskFor)
{
    // "a::o.dcm" occurs twice in the first recording but is returned once, and the result is in
    // alphabetical order. The second recording holds a null, an empty text and capabilities of the
    // wrong type, which add nothing and do no harm.
    const Json details = {
        {"aufnahmen",
         {{{"path", "a::p.png"},
           {"orig", "a::o.tif"},
           {"original_dicom_path", "a::o.dcm"},
           {"preview_path", "a::v.png"},
           {"viewer_capabilities", {{"dicom", {{"path", "a::o.dcm"}}}, {"raster_best", {{"path", "a::r.tif"}}}}}},
          {{"path", nullptr}, {"orig", ""}, {"viewer_capabilities", "kaputt"}}}}};
    EXPECT_THAT(recording_references(details), ElementsAre("a::o.dcm", "a::o.tif", "a::p.png", "a::r.tif", "a::v.png"));
    EXPECT_TRUE(recording_references(Json::object()).empty());
}

TEST_F(PatientSessionTest, APracticeSoftwaresReferenceFindsTheRecordingItNamesAndNoOther)
{
    // A stored reference consists of a twelve-digit prefix, "|", the archive key, "::" and the
    // path. A reference from outside may lack the prefix, or the key as well, as long as exactly
    // one recording fits.
    const Json details = {
        {"aufnahmen",
         {{{"id", "x"}, {"path", "0123456789ab|a::P_1\\Preview\\x.jpg"}, {"orig", "0123456789ab|a::P_1\\x.tif"}},
          {{"id", "y"}, {"orig", "ba9876543210|b::P_1\\y.tif"}},
          {{"id", "z in a"}, {"orig", "0123456789ab|a::P_2\\z.tif"}},
          {{"id", "z in b"}, {"orig", "ba9876543210|b::P_2\\z.tif"}}}}};
    const std::pair<std::string, std::string> cases[]{
        {"a::P_1\\x.tif", "x"},
        {"0123456789ab|a::P_1\\x.tif", "x"},
        {"a::P_1\\Preview\\x.jpg", "x"},
        {"P_1\\x.tif", "x"},
        {"P_1\\y.tif", "y"},
        {"a::P_2\\z.tif", "z in a"},
        // Of another state of the archives: its file may be someone else's.
        {"fedcba987654|a::P_1\\x.tif", ""},
        // Without its key, it could be either.
        {"P_2\\z.tif", ""},
        {"a::P_9\\x.tif", ""},
        {"x.tif", ""},
        {"", ""},
    };
    for (const auto& [reference, id] : cases) {
        const auto found = recording_named_by(details, reference);
        // No match is mapped to an empty text, which cannot be confused with a hit because each
        // recording above has an id.
        EXPECT_EQ(found ? found->at("id").get<std::string>() : "", id) << reference;
    }
}

} // namespace
} // namespace tavrinox
