/*
 * These tests check which archives may receive an uploaded image for a patient and under which
 * patient the image is then filed. The fixture gives archives a and b records of the same person,
 * so the registry's patient list joins them under one merged id. The tests start the registry with
 * varying settings, ask for that id and pass it to the target queries or to an upload. The
 * scripted archives then show what was stored and whether any store call reached them.
 */
#include "platform/errors.h"
#include "tests/unit/support/scripted_archives.h"

namespace tavrinox {
namespace {

using testing::ElementsAre;
using testing::ThrowsMessage;

class WriteTargets : public RegistryTest {
protected:
    WriteTargets()
    {
        // Records a:1 and b:2 spell the name and card id differently (Müller and A-12, Mueller and
        // a12), yet the tests expect them to be merged. b:1 is another person.
        a_.patients = {{"1", "Müller", "Hans", "01.02.1980", "A-12"}};
        b_.patients = {{"1", "Lang", "Eva", "09.09.1999", "1"}, {"2", "Mueller", "Hans", "01.02.1980", "a12"}};
    }

    // Needs a started registry and relies on the merged patient being the first row; at(0) throws
    // on an empty list.
    std::string merged_id() { return registry_->list_patients().at(0).at("id"); }
    // With each patient id as its archive knows it, without the tags of the archive's state.
    std::vector<Json> targets(const std::string& id)
    {
        std::vector<Json> found = Json(registry_->get_writable_patient_sources(id));
        for (Json& target : found)
            target["patient_id"] = unbound_text(target["patient_id"].get<std::string>());
        return found;
    }

    Json store(const std::string& id, const std::string& source = "")
    {
        // The session describes the patient as a:1, so an upload to b shows whether guid and card
        // id are replaced by those of b's own record.
        const Json session = {{"patient_guid", "guid-a1"}, {"patient_cardid", "A-12"}, {"format", "png"}};
        return registry_->store_image_for_patient(id, {"x.png", os::Blob("pixels")}, session, source);
    }
};

TEST_F(WriteTargets, AreTheWritableMembersByPriority)
{
    // With b at the default of 100, "101" given as text puts a behind it, while 100.9 counts as
    // 100 and leaves the tie with a first. Disabled writing or the type "other" takes a out
    // altogether.
    const std::pair<Json, std::vector<std::string>> cases[]{
        {Json::object(), {"a:1", "b:2"}},
        {{{"WRITE_PRIORITY", "101"}}, {"b:2", "a:1"}},
        {{{"WRITE_PRIORITY", 100.9}}, {"a:1", "b:2"}},
        {{{"WRITE_ENABLED", false}}, {"b:2"}},
        {{{"TYPE", "other"}}, {"b:2"}},
    };
    for (const auto& [settings, expected] : cases) {
        start({{"a", entry("a", settings)}, {"b", entry("b")}});
        EXPECT_EQ(column(targets(merged_id()), "patient_id"), expected) << settings;
    }
}

TEST_F(WriteTargets, UnreadablePriorityCountsAsTheDefault)
{
    // Blank and non-numeric priorities both come out as 100, and the tie again leaves a first and
    // marked as the default.
    start({{"a", entry("a", {{"WRITE_PRIORITY", ""}})}, {"b", entry("b", {{"WRITE_PRIORITY", "hoch"}})}});

    EXPECT_EQ(Json(targets(merged_id())).dump(),
              R"([{"source":"a","title":"Scripted","patient_id":"a:1","name":"Müller, Hans",)"
              R"("geburtsdatum":"01.02.1980","priority":100,"default":true},)"
              R"({"source":"b","title":"Scripted","patient_id":"b:2","name":"Mueller, Hans",)"
              R"("geburtsdatum":"01.02.1980","priority":100,"default":false}])");
}

TEST_F(WriteTargets, ImageIsFiledUnderTheTargetsOwnPatient)
{
    start();

    // Without a requested source the upload goes to the first target, a.
    EXPECT_EQ(store(merged_id())["stored"], "a/1");
    EXPECT_EQ(unbound_text(registry_->resolve_write_target_for_patient(merged_id())), "a:1");
    EXPECT_EQ(unbound_text(registry_->resolve_write_target_for_patient(merged_id(), "b")), "b:2");
    const Json result = store(merged_id(), "b");
    EXPECT_EQ(result["stored"], "b/2");
    EXPECT_EQ(result["content"], "pixels");
    EXPECT_EQ(result["metadata"].dump(),
              R"({"patient_guid":"guid-b2","patient_cardid":"a12","format":"png",)"
              R"("patient_name":"Mueller, Hans","patient_birthdate":"01.02.1980"})");
    EXPECT_EQ(store("b:1")["metadata"]["patient_guid"], "guid-b1");
}

TEST_F(WriteTargets, RemotePatientsMembersAreNotOurs)
{
    // The remote record claims a:1 as a member of its own. Were that claim believed, the upload
    // would end in our archive a.
    c_.patients = {{.id = "7", .last_name = "Fern", .extra = {{"sources", {{"a", "a:1"}}}}}};
    start({{"a", entry("a")}, {"peer", entry("c", {{"TYPE", "other"}})}});

    for (const std::string& id : {std::string("peer:7"), record_text(registry_->list_patients("Fern").at(0), "id")})
        EXPECT_THROW(store(id), NotImplementedError) << id;
    EXPECT_THAT(a_.calls("store"), ElementsAre());
}

TEST_F(WriteTargets, RequestedSourceIsNeverReplacedByAnother)
{
    start();
    const std::string id = merged_id();
    // b goes offline after the merged id was obtained, so the id still names both members.
    b_.is_online = false;
    registry_->run_healthcheck();

    // The patient was read in b as well, which does not answer now: the upload waits for it.
    EXPECT_THAT([&] { store(id, "b"); },
                ThrowsMessage<ArchiveNotAnsweringError>(
                    "Das Archiv 'Scripted' antwortet nicht. Bitte später erneut versuchen."));
    EXPECT_THROW(registry_->resolve_write_target_for_patient(id, "b"), ArchiveNotAnsweringError);
    EXPECT_THAT([&] { store("b:2"); },
                ThrowsMessage<ArchiveNotAnsweringError>(
                    "Das Archiv 'Scripted' antwortet nicht. Bitte später erneut versuchen."));
    EXPECT_THAT(a_.calls("store"), ElementsAre());
    // The plain id b:2 still counts as able to store while b is offline, but the merged id does
    // not, although a is online.
    EXPECT_TRUE(registry_->patient_supports_image_storage("b:2"));
    EXPECT_FALSE(registry_->patient_supports_image_storage(id));
}

} // namespace
} // namespace tavrinox
