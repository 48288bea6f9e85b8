#include "services/patient_session/patient_session.h"

#include <gmock/gmock.h>

#include "tests/unit/services/data_sources/scripted_archives.h"

namespace tavrinox {
namespace {

using testing::ElementsAre;

class PatientSessionTest : public RegistryTest {
protected:
    PatientSessionTest()
    {
        a.patients = {{.id = "1", .last_name = "Müller", .first_name = "Max"}};
        start();
    }

    std::vector<std::string> recent_ids(std::int64_t user_id = 7) const
    {
        return column(get_recent_patients(session, user_id), "id");
    }

    web::Session session;
};

Json patient(const std::string& id, Json extra = Json::object())
{
    Json record = {{"id", id}, {"guid", "G" + id}, {"nachname", "N" + id}, {"vorname", "V" + id}};
    record.update(extra);
    return record;
}

TEST_F(PatientSessionTest, TheRecentListKeepsFivePatientsOnceEachNewestFirst)
{
    for (const char* id : {"a:1", "a:2", "a:3", "a:4", "a:5", "a:6"})
        remember_recent_patient(session, 7, patient(id));
    EXPECT_THAT(recent_ids(), ElementsAre("a:6", "a:5", "a:4", "a:3", "a:2"));

    remember_recent_patient(session, 7, patient("a:3", {{"nachname", "Neu"}}));
    EXPECT_THAT(recent_ids(), ElementsAre("a:3", "a:6", "a:5", "a:4", "a:2"));
    EXPECT_EQ(get_recent_patients(session, 7).front()["nachname"], "Neu");

    for (const Json& nobody : {Json(nullptr), Json::object(), patient(""), Json{{"id", nullptr}}})
        remember_recent_patient(session, 7, nobody);
    EXPECT_EQ(recent_ids().size(), 5U);
    EXPECT_TRUE(recent_ids(8).empty()) << "each user has a list of their own";
}

TEST_F(PatientSessionTest, TheLogoutDropsTheListsOfEveryUserOfTheSession)
{
    remember_recent_patient(session, 7, patient("a:1"));
    remember_recent_patient(session, 8, patient("a:2"));
    session.set("viewer_source", "a");
    clear_recent_patients(session);
    EXPECT_TRUE(recent_ids(7).empty());
    EXPECT_TRUE(recent_ids(8).empty());
    EXPECT_EQ(session.get("viewer_source"), "a");
}

TEST_F(PatientSessionTest, ADamagedRecentListReadsAsWhatIsLeftOfIt)
{
    session.set(recent_patients_session_key(7), "kaputt");
    EXPECT_TRUE(recent_ids().empty());
    session.set(recent_patients_session_key(7), Json::array({"text", Json::object(), patient("a:1"), {{"id", ""}}}));
    EXPECT_THAT(recent_ids(), ElementsAre("a:1"));
}

TEST_F(PatientSessionTest, CardNumberAndFileNumberStandInForEachOther)
{
    const Json record = patient("a:1", {{"karteinummer", "K7"}, {"cardid", ""}});
    set_active_patient_session(session, *registry, record);
    remember_recent_patient(session, 7, record);
    EXPECT_EQ(session.get("active_patient_cardid"), "K7");
    const Json entry = get_recent_patients(session, 7).front();
    EXPECT_EQ(entry["cardid"], "K7");
    EXPECT_EQ(entry["karteinummer"], "K7");
}

TEST_F(PatientSessionTest, TheDisplayNameDropsMissingParts)
{
    const std::pair<Json, std::string> cases[] = {
        {{{"nachname", "Müller"}, {"vorname", "Max"}}, "Müller, Max"},
        {{{"nachname", "Müller"}, {"vorname", nullptr}}, "Müller"},
        {{{"vorname", "Max"}}, "Max"},
        {Json::object(), ""},
        {{{"nachname", " O'Neil,"}, {"vorname", "<b> ,"}}, "O'Neil,, <b>"},
    };
    for (const auto& [record, name] : cases) {
        set_active_patient_session(session, *registry, record);
        EXPECT_EQ(session.get("active_patient_name"), name) << record.dump();
    }
    EXPECT_TRUE(session.get("active_patient_id").is_null());
    EXPECT_EQ(session.get("active_patient_can_store_images"), false);
}

TEST_F(PatientSessionTest, AnotherPatientDoesNotInheritTheImageToOpen)
{
    const auto hand_off_image = [&] {
        for (const char* key : {"active_image_path", "active_image_mmoid", "viewer_source"})
            session.set(key, "a::P_1\\bild.dcm");
    };
    set_active_patient_session(session, *registry, patient("a:1"));
    hand_off_image();

    set_active_patient_session(session, *registry, patient("a:1"));
    EXPECT_EQ(session.get("active_image_path"), "a::P_1\\bild.dcm") << "the same patient keeps it";

    set_active_patient_session(session, *registry, patient("a:2"));
    for (const char* key : {"active_image_path", "active_image_mmoid", "viewer_source"})
        EXPECT_FALSE(session.contains(key)) << key;

    // Releasing the patient keeps the recent patients and what only a hand-off reads.
    hand_off_image();
    session.set(recent_patients_session_key(7), Json::array({patient("a:2")}));
    clear_active_patient_session(session);
    std::vector<std::string> kept;
    for (const auto& [key, value] : session.data().items())
        kept.push_back(key);
    EXPECT_THAT(kept, testing::UnorderedElementsAre("active_image_mmoid", "viewer_source", "recent_patients:7"));
}

TEST_F(PatientSessionTest, TheActivePatientIsLoadedByIdElseByGuid)
{
    EXPECT_EQ(get_current_active_patient(session, *registry), std::nullopt);
    EXPECT_TRUE(a.calls("details").empty()) << "nothing selected asks nobody";

    session.set("active_patient_id", "a:1");
    EXPECT_EQ(text::field(*get_current_active_patient(session, *registry), "nachname"), "Müller");

    session.set("active_patient_id", "a:9");
    session.set("active_patient_guid", "guid-a1");
    EXPECT_EQ(get_current_active_patient(session, *registry), std::nullopt) << "an unknown id is not tried by GUID";

    a.fail_on("details");
    std::optional<Json> found;
    const std::string log = log_of([&] { found = get_current_active_patient(session, *registry); });
    EXPECT_THAT(log, testing::HasSubstr("Aktiver Patient konnte nicht geladen werden: kaputt"));
    ASSERT_TRUE(found);
    EXPECT_EQ(text::field(*found, "nachname"), "Müller");
}

} // namespace
} // namespace tavrinox
