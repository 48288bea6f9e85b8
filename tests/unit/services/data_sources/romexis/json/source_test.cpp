#include "services/data_sources/romexis/json/source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"
#include "tests/unit/services/data_sources/romexis/stand_ins.h"

namespace tavrinox::romexis {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

class RomexisSourceTest : public testing::Test {
protected:
    // Returns a source that has already been configured and initialized. The entries in more
    // replace the defaults key by key or add new keys, so a test names just the settings it is
    // about. The source talks to server_, so it must not outlive the fixture.
    std::unique_ptr<RomexisSource> source(Json more = Json::object())
    {
        // The padded host, the upper-case scheme with a trailing space and the numbers given as
        // text are deliberate: the status must still show the clean server address. No PATH is
        // set, yet that address ends in /json, which pins the default path.
        Json settings = {{"HOST", " 127.0.0.1 "}, {"PORT", std::to_string(server_.port())},
                         {"SCHEME", "HTTP "},     {"USERNAME", "romexis"},
                         {"PASSWORD", "geheim"},  {"TIMEOUT", "0"}};
        for (auto& [key, value] : more.items())
            settings[key] = value;
        auto made = std::make_unique<RomexisSource>(settings, "romexis");
        made->configure();
        made->initialize();
        return made;
    }

    // The query of each request since the last call, as "name=value&...".
    std::vector<std::string> queries()
    {
        // Pairs are joined in the order logged, so [["thumbnail","501"],["width","150"]] becomes
        // "thumbnail=501&width=150". A request without a query still counts and gives an empty
        // string.
        std::vector<std::string> seen;
        for (const Json& entry : archive_.log()) {
            std::vector<std::string> pairs;
            for (const Json& pair : entry["query"])
                pairs.push_back(pair[0].get<std::string>() + "=" + pair[1].get<std::string>());
            seen.push_back(text::join(pairs, "&"));
        }
        // Reading empties the log, so a test can also call this just to discard earlier requests,
        // such as those from building the source.
        archive_.clear_log();
        return seen;
    }

    // Must stay declared before server_, whose initializer asks it for the file path. Members are
    // built in declaration order and destroyed in reverse, so the server also goes away first.
    StandInArchive archive_;
    StandInServer server_{{"json", archive_.file().string()}};
};

TEST_F(RomexisSourceTest, TheHealthCheckNeedsTheServersSentenceAndTheRightLogin)
{
    const auto romexis = source();
    EXPECT_TRUE(romexis->is_available());
    EXPECT_EQ(romexis->get_status()["base_url"], server_.url("/json"));
    // Copied now, because queries() below empties the log.
    const Json request = archive_.log().at(0);
    EXPECT_EQ(request["path"], "/json");
    EXPECT_EQ(request["authorization"], "Basic " + text::to_base64("romexis:geheim"));
    // Building the source and asking for its availability and status cost one request altogether.
    EXPECT_THAT(queries(), ElementsAre("test="));

    // The server reads the login as ISO 8859-1.
    archive_.data()["credentials"] = Json::array({"römexis", "geheim"});
    // The server was given the path of the archive's file, so a change made through data() is
    // saved before the next source logs in.
    archive_.save();
    EXPECT_TRUE(source({{"USERNAME", "römexis"}})->is_available());
    // In UTF-8 the ö takes two bytes, in ISO 8859-1 the single byte F6. The login therefore has to
    // be converted before it is encoded as Base64.
    EXPECT_EQ(archive_.log().back()["authorization"], "Basic " + text::to_base64("r\xf6mexis:geheim"));
    // Ł does not exist in ISO 8859-1. Building the source still succeeds, and the reason is found
    // in last_error().
    const auto unsendable = source({{"USERNAME", "Łukasz"}});
    EXPECT_FALSE(unsendable->is_available());
    EXPECT_THAT(unsendable->last_error().value_or(""), HasSubstr("ISO 8859-1"));
    archive_.data()["credentials"] = Json::array({"romexis", "geheim"});
    archive_.save();

    // Neither the empty PASSWORD nor the PWD value matches the saved login, so the server refuses
    // it and its status code has to appear in the error.
    const auto wrong = source({{"PASSWORD", ""}, {"PWD", "falsch"}});
    EXPECT_FALSE(wrong->is_available());
    EXPECT_THAT(wrong->last_error().value_or(""), HasSubstr("401"));

    // BASE_URL wins over the parts.
    const auto elsewhere = source({{"BASE_URL", server_.url("/json")}, {"HOST", "nirgendwo.invalid"}, {"PORT", 1}});
    // Names under .invalid never resolve, so being available proves that HOST was not used.
    EXPECT_EQ(elsewhere->get_status()["base_url"], server_.url("/json"));
    EXPECT_TRUE(elsewhere->is_available());

    // The source was available until now. An empty answer to the test query has to turn that state
    // off, even though the request itself went through.
    archive_.set_faults({{"empty", {"test"}}});
    EXPECT_FALSE(romexis->healthcheck());
    EXPECT_EQ(romexis->last_error(), "Unerwartete Test-Antwort");
    EXPECT_EQ(romexis->get_status()["available"], false);
}

TEST_F(RomexisSourceTest, PatientsRecordingsAndLookUps)
{
    const auto romexis = source();
    queries();
    const std::vector<Json> rows = romexis->list_patients("", 0);
    EXPECT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[2]["cardid"], "1003");
    EXPECT_EQ(rows[0]["guid"], "35483603af5fc22f0a01ad0d12fb26954afff078");
    EXPECT_EQ(rows[0]["karteinummer"], "1001");
    EXPECT_EQ(rows[0]["letzte_aufnahme"], "18.01.2024");
    // The leading space is sent on unchanged. The limit of 20 does not show up in the query, nor
    // does the 0 above change the number of requests.
    EXPECT_EQ(romexis->list_patients(" müller", 20).size(), 0u);
    EXPECT_THAT(queries(), ElementsAre("patientlist=0", "patientlistsearch= müller"));

    const auto details = romexis->get_patient_details("romexis:101");
    ASSERT_TRUE(details);
    EXPECT_EQ((*details)["guid"], rows[0]["guid"]);
    EXPECT_EQ((*details)["addresses"].at(0)["city"], "Musterstadt");
    EXPECT_EQ((*details)["aufnahmen"].size(), 2u);
    EXPECT_EQ((*details)["aufnahmen"][1]["typ"], "Romexis 4/143");
    EXPECT_EQ((*details)["aufnahmen"][1]["orig"], "romexis::fullimage:502");
    // The source's own prefix is stripped, and the details are put together from two requests: one
    // for the patient, one for the recordings.
    EXPECT_THAT(queries(), ElementsAre("patientid=101", "patientimages=101"));
    // romexis_2 is a different prefix, so the id is sent whole. The server knows no such patient,
    // and the second request for recordings is not made.
    EXPECT_FALSE(romexis->get_patient_details("romexis_2:101"));
    EXPECT_THAT(queries(), ElementsAre("patientid=romexis_2:101"));

    EXPECT_EQ(romexis->list_patient_images_by_guid(rows[3]["guid"].get<std::string>()).size(), 2u);
    EXPECT_TRUE(romexis->list_patient_images_by_guid("0000").empty());
    // The number is the card id 1003, not the patient id, which is 103. The empty last argument
    // does not rule out the match.
    const auto match = romexis->find_patient_for_sso(1003, "SÖREN", "");
    ASSERT_TRUE(match);
    EXPECT_EQ((*match)["id"], "romexis:103");

    // An unreadable answer must throw, as an empty list would look like an archive without
    // patients.
    archive_.set_faults({{"noise", true}});
    EXPECT_THROW(romexis->list_patients("", 20), DataError);
}

TEST_F(RomexisSourceTest, ImagesKeepTheServersBytesAndTheirNamesFollowTheContentType)
{
    const auto romexis = source();
    // A thumbnail is kept only once the recording is known: its image id may stand for another one later.
    const ImageResult unknown = romexis->get_thumbnail_stream("romexis::fullimage:501");
    EXPECT_EQ(unknown.stream.read(), archive_.thumbnail_bytes("501"));
    EXPECT_FALSE(unknown.cacheable);
    // The key lookup takes the path without the source prefix and yields nothing while the
    // recording is unknown.
    EXPECT_EQ(romexis->get_thumbnail_cache_key("fullimage:501"), std::nullopt);
    // Loading the patient makes recording 501 known. From here on its thumbnail has a cache key
    // and may be cached.
    ASSERT_TRUE(romexis->get_patient_details("romexis:101"));
    queries();
    const ImageResult thumbnail = romexis->get_thumbnail_stream("romexis::fullimage:501");
    EXPECT_EQ(thumbnail.stream.read(), archive_.thumbnail_bytes("501"));
    EXPECT_EQ(thumbnail.mimetype, "image/jpeg");
    EXPECT_THAT(thumbnail.cache_key, testing::StartsWith("romexis:thumb:fullimage:501:"));
    EXPECT_EQ(romexis->get_thumbnail_cache_key("fullimage:501"), thumbnail.cache_key);
    EXPECT_TRUE(thumbnail.cacheable);

    const ImageResult original = romexis->get_image_stream("fullimage:501", parse_requested_format("png"));
    EXPECT_EQ(original.stream.read(), archive_.image_bytes("501"));
    EXPECT_EQ(original.filename, "romexis_501.png");
    // The server sends JPEG bytes for a preview, so the name must not promise a PNG.
    EXPECT_EQ(romexis->get_image_stream("thumbnail:501", {}).filename, "romexis_501_thumb.jpg");
    EXPECT_EQ(romexis->get_image_stream("imagestack:501", {}).filename, "romexis_501_stack.zip");
    // Four calls, four requests: the cache key lookup sends none. The same preview is asked for at
    // 150 pixels as a thumbnail and at 512 as an image.
    EXPECT_THAT(queries(),
                ElementsAre("thumbnail=501&width=150&height=150", "fullimage=501", "thumbnail=501&width=512&height=512",
                            "imagestack=501"));

    // An empty thumbnail falls back to the full image; an empty image is no image.
    archive_.set_faults({{"empty", {"thumbnail"}}});
    EXPECT_EQ(romexis->get_thumbnail_stream("thumbnail:502").stream.read(), archive_.image_bytes("502"));
    archive_.set_faults({{"empty", {"thumbnail", "fullimage"}}});
    EXPECT_THROW(romexis->get_thumbnail_stream("thumbnail:502"), NotFoundError);
    EXPECT_THROW(romexis->get_image_stream("fullimage:502", {}), NotFoundError);
    EXPECT_THROW(romexis->get_thumbnail_stream("patientphoto:1"), NotFoundError);
    EXPECT_THROW(romexis->get_image_stream("romexis::fullimage:1", {}), NotFoundError);
    // Without the faults, the next two failures come from an id the server does not have and not
    // from an emptied answer.
    archive_.set_faults({});
    // The server's 404 means that it has no such image, which the routes answer as such.
    EXPECT_THROW(romexis->get_image_stream("fullimage:4711", {}), NotFoundError);
    EXPECT_THROW(romexis->get_thumbnail_stream("thumbnail:4711"), NotFoundError);

    // Only the form of the path counts: the source's own prefix is optional, the kind is
    // case-sensitive, and the id may even be empty.
    EXPECT_TRUE(romexis->can_handle_path("romexis::imagestack:1"));
    EXPECT_TRUE(romexis->can_handle_path("fullimage:"));
    EXPECT_FALSE(romexis->can_handle_path("Fullimage:1"));
    EXPECT_FALSE(romexis->can_handle_path("other::thumbnail:1"));

    const Json metadata = romexis->get_metadata("thumbnail:501");
    EXPECT_EQ(metadata, romexis->get_metadata("fullimage:501"));
    EXPECT_EQ(metadata["rows"], 120);
    EXPECT_EQ(metadata["cols"], 160);
    EXPECT_EQ(metadata["numFrames"], 1);
    EXPECT_THAT(metadata["spacing"], ElementsAre(0.1, 0.1, 1.0));
    EXPECT_EQ(metadata["romexis"]["imageParams"]["exposure"], 7);
    // A kind the source does not serve gives a bare record here, whereas asking for its thumbnail
    // throws.
    EXPECT_EQ(romexis->get_metadata("patientphoto:3"), Json({{"source", "romexis"}, {"path", "patientphoto:3"}}));
}

TEST_F(RomexisSourceTest, AnUploadReachesTheServerWithTheExactParametersAndBytes)
{
    const auto romexis = source();
    archive_.clear_log();
    // 8 signature bytes, 5000 bytes of FF and 4 letters make the 5012 expected below. FF is never
    // valid in UTF-8, so treating the content as text would damage it.
    const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, '\xff') + "Ende";
    const Json result =
        romexis->store_image_for_patient("romexis:101", {.filename = "Befund Ärztin.PNG", .content = os::Blob{bytes}},
                                         {{"patient_name", "Müller, Jürgen"}, {"patient_guid", "g"}});
    EXPECT_EQ(result["status"], "saved");
    EXPECT_EQ(result["dicom_info"]["size"], "5012 bytes");
    EXPECT_EQ(result["dicom_info"]["patient_name"], "Müller, Jürgen");
    EXPECT_EQ(result["dicom_info"]["instance_uid"], "romexis-image-" + text::to_text(result["imageId"]));

    const Json request = archive_.log().at(0);
    EXPECT_EQ(request["method"], "POST");
    // All parameters travel as one JSON text in a single query value, compared as a string, so key
    // order counts too. The format comes from the extension in lower case, and the patient id
    // becomes a number.
    EXPECT_EQ(request["query"],
              Json::array({Json::array({"addimage",
                                        R"({"patientId":101,"imageType":1,"imageSubType":142,)"
                                        R"("format":"png","bitDepth":24,"operatorId":1})"})}));
    EXPECT_EQ(request["content_type"], "text/plain; charset=utf-8");
    EXPECT_EQ(text::from_base64(request["body"].get<std::string>()), bytes);
    EXPECT_TRUE(romexis->is_available());
}

TEST_F(RomexisSourceTest, UploadOutcomesAreResultsAndOnlyTransportFailuresMarkTheSourceUnavailable)
{
    const auto romexis = source();
    const UploadedImage image{.filename = "a.dcm", .content = os::Blob{std::string("DICM")}};

    // A refusal by the server comes back as a result, not as an exception. Passing nullptr means
    // no extra parameters.
    Json result = romexis->store_image_for_patient("999", image, nullptr);
    EXPECT_EQ(result["error"], "romexis_error");
    EXPECT_EQ(result["message"], "Romexis Import fehlgeschlagen. returnCode=3");
    EXPECT_THAT(archive_.log().back()["query"][0][1].get<std::string>(), HasSubstr(R"("imageType":4)"));

    // The server's answer reaches the browser, but not the server's password in it.
    archive_.set_faults({{"echo_login", true}});
    result = romexis->store_image_for_patient("999", image, nullptr);
    EXPECT_EQ(result["romexis"]["message"], "unknown patient for romexis:********");
    EXPECT_THAT(result["response"].get<std::string>(), HasSubstr("unknown patient for romexis:********"));

    archive_.set_faults({{"noise", true}});
    // The given format wins over the .dcm extension: the image type is 1 as for a PNG, not 4 as
    // above. The operator 5 replaces the default 1.
    result = romexis->store_image_for_patient("101", image, {{"operator_id", 5}, {"format", "jpg"}});
    EXPECT_EQ(result["error"], "invalid_response");
    EXPECT_EQ(result["message"], "Romexis hat keine gültige JSON-Antwort geliefert.");
    EXPECT_EQ(result["response"], "b'\\x89<html>no json'");
    EXPECT_THAT(archive_.log().back()["query"][0][1].get<std::string>(),
                HasSubstr(R"("imageType":1,"imageSubType":142,"format":"jpg","bitDepth":24,"operatorId":5})"));
    // The server did answer, however uselessly, so the source stays available.
    EXPECT_TRUE(romexis->is_available());

    archive_.set_faults({});
    // An id that is not a number ends as upload_exception and marks the source unavailable. A
    // successful health check brings it back.
    result = romexis->store_image_for_patient("romexis:abc", image, nullptr);
    EXPECT_EQ(result["error"], "upload_exception");
    EXPECT_FALSE(romexis->is_available());
    EXPECT_TRUE(romexis->healthcheck());

    // An explicit null is not treated as a missing value: without the key the operator would be 1,
    // with null the upload fails.
    result = romexis->store_image_for_patient("101", image, {{"operatorId", nullptr}});
    EXPECT_EQ(result["error"], "upload_exception");
    archive_.set_faults({{"status", 500}});
    EXPECT_TRUE(romexis->healthcheck() == false);
    result = romexis->store_image_for_patient("101", image, nullptr);
    EXPECT_EQ(result["error"], "upload_exception");
    EXPECT_THAT(romexis->last_error().value_or(""), HasSubstr("500"));
}

TEST_F(RomexisSourceTest, NoRequestLeavesBeforeConfigurationOrWithALoginThatCannotBeSent)
{
    const Json settings = {{"HOST", "127.0.0.1"}, {"PORT", server_.port()}, {"USERNAME", "romexis"}};
    // configure() is never called on this one, although its settings name a host and a user.
    RomexisSource unconfigured{settings, "romexis"};
    const auto unsendable = source({{"USERNAME", "Łukasz"}});
    struct Case {
        RomexisSource& source;
        std::string reason;
    };
    for (const Case& refused : {Case{unconfigured, "nicht konfiguriert"}, Case{*unsendable, "ISO 8859-1"}}) {
        SCOPED_TRACE(refused.reason);
        // Cleared for each case, so the check at the end of the loop covers this source's calls
        // alone.
        archive_.clear_log();
        EXPECT_FALSE(refused.source.healthcheck());
        EXPECT_THAT(refused.source.last_error().value_or(""), HasSubstr(refused.reason));
        // EXPECT_THROW also accepts derived types. RuntimeError covers both cases here, and the
        // exact types are checked after the loop.
        EXPECT_THROW(refused.source.list_patients("", 20), RuntimeError);
        EXPECT_THROW(refused.source.get_image_stream("fullimage:501", {}), RuntimeError);
        // Uploads report the refusal in their result, whereas the listing and image calls throw
        // it.
        const Json result = refused.source.store_image_for_patient(
            "101", {.filename = "a.png", .content = os::Blob{std::string("PNG")}}, nullptr);
        EXPECT_EQ(result["error"], "upload_exception");
        EXPECT_THAT(result["message"].get<std::string>(), HasSubstr(refused.reason));
        EXPECT_TRUE(archive_.log().empty());
    }
    EXPECT_THROW(unconfigured.list_patients("", 20), net::HttpError);
    EXPECT_THROW(unsendable->list_patients("", 20), ValueError);
}

TEST_F(RomexisSourceTest, SettingsAreValidatedAndTestedWithoutTouchingTheLiveConnection)
{
    const auto romexis = source();
    const ValidationResult empty = romexis->validate_settings(Json::object());
    EXPECT_THAT(empty.errors, ElementsAre("Host fehlt.", "Benutzer fehlt."));
    EXPECT_THAT(empty.warnings, ElementsAre("Passwort ist leer."));
    // BASE_URL stands in for the host, UID for the user and PWD for the password. A value as short
    // as "u" passes, so validation does not check the form of the address.
    const ValidationResult minimal = romexis->validate_settings({{"BASE_URL", "u"}, {"UID", "x"}, {"PWD", "y"}});
    EXPECT_TRUE(minimal.valid());
    EXPECT_TRUE(minimal.warnings.empty());

    archive_.clear_log();
    // Settings that fail validation never reach the network.
    ConnectionTestResult result = romexis->test_settings(Json::object());
    EXPECT_EQ(result.message, "Validierung fehlgeschlagen.");
    EXPECT_TRUE(archive_.log().empty());

    // Valid settings with a path the server does not serve: the trial has to use /api itself and
    // not the live source's /json.
    const Json trial = {{"HOST", "127.0.0.1"},
                        {"PORT", server_.port()},
                        {"PATH", "/api"},
                        {"USERNAME", "romexis"},
                        {"PASSWORD", "geheim"}};
    result = romexis->test_settings(trial);
    EXPECT_FALSE(result.success);
    EXPECT_THAT(result.message, HasSubstr("404"));
    EXPECT_EQ(result.details["base_url"], server_.url("/api"));
    EXPECT_EQ(archive_.log().back()["path"], "/api");

    // A port that is not a number yields one error, repeated as the message. The details stay
    // null, unlike in the 404 case, which reports the address it tried.
    result = romexis->test_settings({{"HOST", "h"}, {"USERNAME", "u"}, {"PORT", "achtzig"}});
    EXPECT_FALSE(result.success);
    EXPECT_THAT(result.errors, ElementsAre(result.message));
    EXPECT_TRUE(result.details.is_null());

    result = romexis->test_settings({{"HOST", "127.0.0.1"}, {"PORT", server_.port()}, {"USERNAME", "Łukasz"}});
    EXPECT_FALSE(result.success);
    EXPECT_THAT(result.message, HasSubstr("ISO 8859-1"));
    archive_.clear_log();
    result = romexis->test_settings({{"BASE_URL", server_.url("/json")}, {"USERNAME", "romexis"}, {"PWD", "geheim"}});
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "Romexis-Verbindung erfolgreich.");
    EXPECT_EQ(result.details["base_url"], server_.url("/json"));
    EXPECT_THAT(queries(), ElementsAre("test="));

    // After all these trials the live source still has its own address and login.
    EXPECT_EQ(romexis->get_status()["base_url"], server_.url("/json"));
    EXPECT_TRUE(romexis->healthcheck());
    const SettingsSchema schema = romexis->get_settings_schema();
    EXPECT_EQ(schema.fields.size(), 13u);
    // The field is looked up by position, so inserting one before it breaks this check as well as
    // the count.
    EXPECT_EQ(schema.fields[1].default_value, true);
}

} // namespace
} // namespace tavrinox::romexis
