/*
 * These tests drive a data source that reads patients, images and volumes from another
 * installation over HTTP. FakePeer answers the API from fixed records and keeps the requests it
 * received, so a test can check both what was sent and what the source made of the answer. On the
 * way in, ids and paths get the source's own key as a prefix; on the way out, that prefix is taken
 * off again. Further tests join the source with a local archive in a registry, or put it before
 * TLS servers to check certificate pinning and where the API key goes.
 */
#include "services/data_sources/remote_proxy/source.h"

#include <future>

#include <gmock/gmock.h>

#include "platform/crypto/digest.h"
#include "platform/errors.h"
#include "platform/net/http_client.h"
#include "platform/os/files.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"
#include "services/data_sources/registry/registry.h"
#include "tests/unit/support/scripted_archives.h"
#include "tests/unit/support/scripted_http_server.h"
#include "tests/unit/support/temporary_folder.h"
#include "tests/unit/support/tls_test_server.h"

namespace tavrinox::remote_proxy {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using Received = ScriptedHttpServer::Received;

std::string json_answer(const Json& value, int status = 200)
{
    return ScriptedHttpServer::answer(status, value.dump(), {"Content-Type: application/json"});
}

// A peer that answers every call of the API from a few fixed records.
class FakePeer {
public:
    // The handler captures this, so a FakePeer must stay where it was built while its server runs.
    FakePeer()
        : server_([this](const Received& request) { return answer(request); })
    {
    }

    std::string url() const { return server_.url(); }
    // Gives method and target in the order of arrival, with the target still percent-encoded as it
    // came over the wire.
    std::vector<std::string> targets() const
    {
        std::vector<std::string> targets;
        for (const Received& request : server_.received())
            targets.push_back(request.method + " " + request.target);
        return targets;
    }
    std::vector<Received> received() const { return server_.received(); }
    // The prefix has to include the method. "GET /api/patients" and "GET /api/patient/" do not
    // match each other's requests, so lists and details can be counted apart.
    std::size_t count(const std::string& prefix) const
    {
        const auto all = targets();
        return std::count_if(all.begin(), all.end(), [&](const std::string& t) { return t.starts_with(prefix); });
    }

    // stall leaves the request without an answer, nonsense sends HTML with status 200, die returns
    // an empty answer and server_error sends status 500. Together they cover a peer that is slow,
    // wrong, gone or failing.
    enum class Fault { none, stall, nonsense, die, server_error };
    // For every call but the health check.
    std::atomic<Fault> fault{Fault::none};
    // Kept apart from fault, so that a test can have the health call pass while the patient calls
    // fail, or the reverse.
    std::atomic<int> health_status{200};
    // The three rows stand for three cases: a complete record whose cardid is a number, one with a
    // blank id that must fall back to source_id, and one without any id, which the source has to
    // leave out.
    Json patients = Json::array({
        {{"id", "registry:abc"},
         {"guid", "g-1"},
         {"nachname", "Müller"},
         {"vorname", "Jürgen"},
         {"geburtsdatum", "14.03.1968"},
         {"cardid", 4711}},
        {{"id", ""}, {"source_id", 17}, {"guid", "g-2"}},
        {{"nachname", "ohne Kennung"}},
    });
    // Holds the next patient list back until `release` is set.
    std::atomic<bool> hold_patients{false};
    // The test waits on patients_held to know that the request has arrived, then sets release to
    // let the answer go. A promise can be set once and hands out its future once, so one FakePeer
    // can hold back a single list.
    std::promise<void> patients_held;
    std::promise<void> release;

private:
    std::string answer(const Received& request)
    {
        // Splits at the first question mark; a target without one leaves the query empty. Neither
        // part is decoded, so the comparisons below use the encoded spelling.
        const auto parts = text::split_once(request.target, "?");
        const std::string path = parts ? std::string(parts->first) : request.target;
        const std::string query = parts ? std::string(parts->second) : "";
        // Answered before the fault is looked at, which is what keeps the health call independent
        // of it.
        if (path == "/api/health")
            return ScriptedHttpServer::answer(health_status, "{}");
        switch (fault.load()) {
        case Fault::none:
            break;
        case Fault::stall:
            server_.stall();
            return "";
        case Fault::nonsense:
            return ScriptedHttpServer::answer(200, "<html>Wartungsarbeiten</html>");
        case Fault::die:
            return "";
        case Fault::server_error:
            return ScriptedHttpServer::answer(500, "{}");
        }
        if (path == "/api/patients") {
            // exchange clears the flag in the same step that reads it, so just one request is held
            // back and later ones pass. Two requests entering here would set the promise twice,
            // which throws.
            if (hold_patients.exchange(false)) {
                patients_held.set_value();
                release.get_future().wait();
            }
            return json_answer({{"patients", patients}});
        }
        // The colon of the id must arrive as %3A. A source that sent it unencoded would get the
        // 404 at the end.
        if (path == "/api/patient/registry%3Aabc")
            return json_answer(
                {{"id", "registry:abc"},
                 {"guid", "g-1"},
                 {"aufnahmen", Json::array({{{"source", "orvanis"}, {"path", "orvanis::P_1\\a.jpg"}}})}});
        if (path == "/api/thumbnail")
            return ScriptedHttpServer::answer(query == "path=missing" ? 404 : 200, scripted_thumbnail("thumb", false),
                                              {});
        if (path == "/api/image")
            return ScriptedHttpServer::answer(200, "image", {"Content-Type: image/png"});
        if (path == "/api/metadata")
            return query == "path=nonsense" ? ScriptedHttpServer::answer(200, "<html>")
                                            : json_answer({{"Modality", "IO"}});
        if (path == "/api/dicom/raw")
            return ScriptedHttpServer::answer(200, "DICM", {});
        if (path == "/api/volume/slice")
            return ScriptedHttpServer::answer(query.starts_with("path=missing") ? 404 : 200, "slice", {});
        // Sends the request body back as the image, so the answer depends on what the source
        // posted.
        if (path == "/api/volume/panorama" || path == "/api/volume/reformat")
            return ScriptedHttpServer::answer(200, request.body, {"Content-Type: image/webp"});
        // The job names "peer" as its source; the source under test has to replace that with its
        // own key.
        if (path == "/api/volume/prepare")
            return json_answer({{"job_id", "j1"}, {"source", "peer"}});
        if (path.starts_with("/api/volume/prepare/status/"))
            return json_answer({{"state", "done"}});
        if (path == "/api/volume/cache/status")
            return json_answer({{"entries", 1}});
        if (path == "/api/volume/cache/clear")
            return json_answer({{"cleared", true}});
        return ScriptedHttpServer::answer(404, "");
    }

    // Declared last, so it is built after and destroyed before the members that answer() reads.
    // Placed earlier, it could take a request while they do not exist.
    ScriptedHttpServer server_;
};

// GoogleTest builds a new fixture for every test, so the request counts start at zero and the
// promises of the peer are unused.
class RemoteProxySourceTest : public testing::Test {
protected:
    std::unique_ptr<RemoteProxySource> make_source(Json settings = Json::object())
    {
        // The trailing slash checks in passing that the base URL is trimmed: the expected targets
        // hold no double slash. Settings given by the test replace the ones set here.
        Json config = {{"BASE_URL", peer_.url() + "/"}, {"API_KEY", "secret"}};
        config.update(settings);
        auto source = std::make_unique<RemoteProxySource>(config, "remote", folder_ / "remote_proxy_ca");
        // configure() has to run before the source is used; without it, even a health check sends
        // nothing and reports false.
        source->configure();
        return source;
    }

    FakePeer peer_;
    TemporaryFolder folder_;
};

TEST(RemoteProxySettingsTest, BlankAndZeroTakeTheDefaultsButAZeroLifetimeStays)
{
    // No settings at all yield the defaults. The lifetimes are compared as a whole map, so a new
    // cache group must be added here too.
    const Settings empty = read_settings(Json::object());
    EXPECT_EQ(empty.base_url, "");
    EXPECT_EQ(empty.timeout, 30);
    EXPECT_TRUE(empty.verify_tls);
    EXPECT_FALSE(empty.auto_download_ca);
    EXPECT_EQ(empty.image_format, "webp");
    EXPECT_EQ(std::tie(empty.jpeg_quality, empty.max_width, empty.max_height), std::make_tuple(82, 2500, 2500));
    EXPECT_EQ(empty.cache_lifetimes,
              (AnswerCache::Lifetimes{{"status", 30}, {"patients", 60}, {"patient_details", 300}, {"metadata", 3600}}));

    // Zero as text or number gives the default for the timeout (30) and the quality (82), while
    // 12.9 is cut to 12. A lifetime differs: 0 stays 0, blank becomes 60 and "10" becomes 10. The
    // URL loses both trailing slashes, and the fingerprint its colons and lower case.
    const Settings given = read_settings({{"BASE_URL", "https://peer:8443/proxy//"},
                                          {"TIMEOUT", "0"},
                                          {"JPEG_QUALITY", 0},
                                          {"MAX_WIDTH", 12.9},
                                          {"MAX_HEIGHT", ""},
                                          {"VERIFY_TLS", false},
                                          {"PINNED_CA_FINGERPRINT", "ab:cd:0f"},
                                          {"IMAGE_FORMAT", "PNG"},
                                          {"STATUS_CACHE_TTL", 0},
                                          {"PATIENT_LIST_CACHE_TTL", ""},
                                          {"METADATA_CACHE_TTL", "10"}});
    EXPECT_EQ(given.base_url, "https://peer:8443/proxy");
    EXPECT_EQ(std::tie(given.timeout, given.jpeg_quality, given.max_width, given.max_height),
              std::make_tuple(30, 82, 12, 2500));
    EXPECT_FALSE(given.verify_tls);
    EXPECT_EQ(given.pinned_fingerprint, "ABCD0F");
    EXPECT_EQ(given.image_format, "png");
    EXPECT_EQ(given.cache_lifetimes.at("status"), 0);
    EXPECT_EQ(given.cache_lifetimes.at("patients"), 60);
    EXPECT_EQ(given.cache_lifetimes.at("metadata"), 10);

    // Text that is no whole number is refused by the constructor already, before configure() is
    // called.
    for (const char* key : {"TIMEOUT", "JPEG_QUALITY", "STATUS_CACHE_TTL"})
        for (const Json& bad : {Json("abc"), Json("1.5")})
            EXPECT_THROW(RemoteProxySource(Json{{key, bad}}, "remote"), ValueError) << key << " " << bad;
}

TEST_F(RemoteProxySourceTest, SendsEveryCallAsTheApiDescribes)
{
    const auto source = make_source();
    // A limit of 0 goes out as 20.
    source->list_patients("Müller", 0);
    source->get_patient_details("src:4711/2");
    source->get_thumbnail_stream("orvanis::P_1\\a.jpg");
    // The caller asks for png, but the expected request names webp, the configured format.
    source->get_image_stream("a::b", parse_requested_format("png"));
    source->get_metadata("a::b");
    source->get_original_dicom_stream("a::b", DicomVariant::lossless);
    source->get_volume_slice_stream("a::v", {.axis = "coronal", .index = 7, .window_center = "0", .format = "jpg"});
    // The path and the format in the body are the caller's and must give way to the arguments:
    // "other" becomes a::v and jpeg becomes jpg. The curve is passed on as it is.
    source->get_volume_panorama_stream("a::v", {{"curve", {1, 2}}, {"path", "other"}, {"format", "jpeg"}}, "jpg");
    // A null body is taken as an empty one, to which path and format are added.
    source->get_volume_reformat_stream("a::v", nullptr, "png");
    source->prepare_volume("a::v");
    source->get_volume_prepare_status("job/1");
    source->get_volume_cache_status();
    // The source's own prefix is taken off, so remote::a::v is sent as a::v. A reference with
    // another prefix goes out whole, and a blank one sends no path parameter.
    source->clear_volume_cache("remote::a::v");
    source->clear_volume_cache("elsewhere::v");
    source->clear_volume_cache("");

    EXPECT_THAT(peer_.targets(),
                ElementsAre("GET /api/patients?limit=20&q=M%C3%BCller", "GET /api/patient/src%3A4711%2F2",
                            "GET /api/thumbnail?path=orvanis%3A%3AP_1%5Ca.jpg",
                            "GET /api/image?format=webp&path=a%3A%3Ab&quality=82&max_width=2500&max_height=2500",
                            "GET /api/metadata?path=a%3A%3Ab", "GET /api/dicom/raw?path=a%3A%3Ab&variant=lossless",
                            "GET /api/volume/slice?path=a%3A%3Av&axis=coronal&index=7&format=jpg&windowCenter=0",
                            "POST /api/volume/panorama", "POST /api/volume/reformat", "POST /api/volume/prepare",
                            "GET /api/volume/prepare/status/job%2F1", "GET /api/volume/cache/status",
                            "POST /api/volume/cache/clear?path=a%3A%3Av",
                            "POST /api/volume/cache/clear?path=elsewhere%3A%3Av", "POST /api/volume/cache/clear"));
    const auto received = peer_.received();
    for (const Received& request : received)
        EXPECT_EQ(request.headers.at("x-api-key"), "secret") << request.target;
    // The indexes follow the order of the calls above: 7 is the panorama, 8 the reformat, 9 the
    // preparation and 12 the first clearing of the cache. Adding a call before them shifts these
    // numbers.
    EXPECT_EQ(received[7].body, R"({"curve":[1,2],"path":"a::v","format":"jpg"})");
    EXPECT_EQ(received[8].body, R"({"path":"a::v","format":"png"})");
    EXPECT_EQ(received[9].body, R"({"path":"a::v"})");
    EXPECT_EQ(received[9].headers.at("content-type"), "application/json");
    EXPECT_EQ(received[12].body, "");

    // peer_ also holds the requests of the first source, which carried a key, so only the latest
    // request tells about this one.
    const auto without_key = make_source({{"API_KEY", ""}});
    without_key->healthcheck();
    EXPECT_FALSE(peer_.received().back().has_header("x-api-key"));
}

TEST_F(RemoteProxySourceTest, DeliversThePeersBytesAsImages)
{
    // The configured png differs from the default webp, so the names and types below show that the
    // setting is followed.
    const auto source = make_source({{"IMAGE_FORMAT", "png"}});

    // FakePeer passes no content type with the thumbnail, and the result is still image/jpeg. The
    // cache key joins the source key, "thumb" and the reference.
    const ImageResult thumbnail = source->get_thumbnail_stream("a::t.jpg");
    EXPECT_EQ(std::tie(thumbnail.mimetype, thumbnail.cache_key),
              std::make_tuple("image/jpeg", "remote:thumb:a::t.jpg"));
    EXPECT_TRUE(thumbnail.cacheable);
    EXPECT_EQ(source->get_thumbnail_cache_key("a::t.jpg"), "remote:thumb:a::t.jpg");

    // The jpg asked for here changes nothing: the configured format and the content type sent by
    // the peer both say png.
    const ImageResult image = source->get_image_stream("a::b", parse_requested_format("jpg"));
    EXPECT_EQ(std::tie(image.mimetype, image.filename), std::make_tuple("image/png", "remote_proxy_image.png"));
    EXPECT_EQ(image.stream.read(), "image");
    EXPECT_FALSE(image.cacheable);

    const ImageResult dicom = source->get_original_dicom_stream("a::b", DicomVariant::original);
    EXPECT_EQ(std::tie(dicom.mimetype, dicom.filename), std::make_tuple("application/dicom", "original.dcm"));
    EXPECT_TRUE(dicom.cacheable);

    // Without a format in the slice request the configured png is used, for the type as well as
    // for the file name.
    const ImageResult slice = source->get_volume_slice_stream("a::v", {});
    EXPECT_EQ(std::tie(slice.mimetype, slice.filename), std::make_tuple("image/png", "remote_volume_slice.png"));
    // The format given for this call outweighs the configured png.
    const ImageResult panorama = source->get_volume_panorama_stream("a::v", Json::object(), "webp");
    EXPECT_EQ(std::tie(panorama.mimetype, panorama.filename),
              std::make_tuple("image/webp", "remote_volume_panorama.webp"));

    // The job id passes unchanged, while "source" turns from peer into remote, the key under which
    // the job can be reached here.
    const Json job = source->prepare_volume("a::v");
    EXPECT_EQ(job, (Json{{"job_id", "j1"}, {"source", "remote"}}));
}

TEST_F(RemoteProxySourceTest, MissingImagesNonsenseAndForgedJobIds)
{
    const auto source = make_source();
    EXPECT_THROW(source->get_thumbnail_stream("missing"), NotFoundError);
    try {
        // A try block is used because the text matters: the error must carry the reference that
        // was asked for.
        source->get_volume_slice_stream("missing::v", {});
        FAIL() << "no error";
    } catch (const NotFoundError& error) {
        EXPECT_STREQ(error.what(), "missing::v");
    }
    // Asked twice on purpose of the count below: each call must reach the peer, so that a patient
    // created there later is found.
    EXPECT_EQ(source->get_patient_details("unknown"), std::nullopt);
    EXPECT_EQ(source->get_patient_details("unknown"), std::nullopt);
    EXPECT_EQ(peer_.count("GET /api/patient/unknown"), 2u) << "a missing patient is not cached";
    // The answer has status 200 but holds HTML, so the failure has to come from parsing it, not
    // from the status.
    EXPECT_THROW(source->get_metadata("nonsense"), DataError);

    // The job id becomes a segment of the request path. A blank or dot segment would lead to
    // another address, so these are refused before anything is sent, as the unchanged number of
    // requests shows.
    const std::size_t sent = peer_.targets().size();
    for (const char* job_id : {"", ".", ".."})
        EXPECT_THROW(source->get_volume_prepare_status(job_id), NotFoundError) << job_id;
    EXPECT_EQ(peer_.targets().size(), sent);

    // The peer now puts an object where the list of patients belongs. That must raise an error and
    // not pass for an empty list.
    peer_.patients = {{"not", "a list"}};
    EXPECT_THROW(source->list_patients("x", 20), DataError);
}

TEST_F(RemoteProxySourceTest, ReKeysPatientsAndRecordingsExactlyOnce)
{
    const auto source = make_source();
    const std::vector<Json> patients = source->list_patients("", 20);
    ASSERT_EQ(patients.size(), 2u) << "the row without any id is left out";
    // The id gets the prefix, while remote_id and source_id keep the peer's own spelling. The card
    // id, a number in the answer, becomes text.
    EXPECT_EQ(patients[0],
              (Json{{"id", "remote:registry:abc"},
                    {"guid", "g-1"},
                    {"nachname", "Müller"},
                    {"vorname", "Jürgen"},
                    {"geburtsdatum", "14.03.1968"},
                    {"cardid", "4711"},
                    {"remote_id", "registry:abc"},
                    {"source", "remote"},
                    {"source_id", "registry:abc"},
                    {"REMOTE_PROXY", true}}));
    // The second row has a blank id, so its source_id of 17 is used: as text within the id, still
    // as a number in source_id.
    EXPECT_EQ(patients[1]["id"], "remote:17");
    EXPECT_EQ(patients[1]["source_id"], 17);
    EXPECT_EQ(source->parse_global_id("remote:registry:abc"), "registry:abc");
    // Exactly one leading "remote::" is taken off, so remote::remote::a becomes remote::a. A
    // longer word such as remotes, or a single colon, is no prefix and leaves the reference as it
    // is.
    for (const auto& [ref, local] : {std::pair{"remote::a::b", "a::b"},
                                     {"remote::remote::a", "remote::a"},
                                     {"remotes::a", "remotes::a"},
                                     {"remote:a", "remote:a"},
                                     {"a", "a"}})
        EXPECT_EQ(source->parse_image_ref(ref), local) << ref;
    // g-2 occurs nowhere but in the patient list of FakePeer, so the match has to come from there;
    // an unknown guid gives no value.
    EXPECT_EQ(source->get_patient_by_guid("g-2").value()["id"], "remote:17");
    EXPECT_EQ(source->get_patient_by_guid("g-3"), std::nullopt);

    const Json details = source->get_patient_details("registry:abc").value();
    EXPECT_EQ(details["id"], "remote:registry:abc");
    // The peer's own source name moves to remote_source to make room for our key. The mime type
    // follows the configured format, webp by default, although the path ends in .jpg.
    const Json& recording = details["aufnahmen"].at(0);
    EXPECT_EQ(recording["path"], "remote::orvanis::P_1\\a.jpg");
    EXPECT_EQ(recording["remote_source"], "orvanis");
    EXPECT_EQ(recording["source"], "remote");
    EXPECT_EQ(recording["mime_type"], "image/webp");
    EXPECT_EQ(recording["viewer_capabilities"]["preview"]["path"], "remote::orvanis::P_1\\a.jpg");

    // The peer's own key may be ours: its reference is still prefixed, and so stays the peer's.
    const Json own_key = source->prefix_record({{"source", "remote"}, {"path", "remote::x.jpg"}, {"orig", ""}});
    EXPECT_EQ(own_key["path"], "remote::remote::x.jpg");
    EXPECT_EQ(own_key["orig"], "");

    // The paths nested inside the capabilities need the prefix too, and the DICOM path is also
    // copied to the top of the record. A value that is no object, such as transport, passes
    // unchanged, and the missing raster_best gives a null path.
    const Json with_capabilities = source->prefix_record({{"path", "a::p.jpg"},
                                                          {"viewer_capabilities",
                                                           {{"preview", {{"path", "a::p.jpg"}}},
                                                            {"dicom", {{"available", true}, {"path", "a::o.dcm"}}},
                                                            {"transport", "x"}}}});
    EXPECT_EQ(with_capabilities["viewer_capabilities"]["dicom"]["path"], "remote::a::o.dcm");
    EXPECT_EQ(with_capabilities["viewer_capabilities"]["transport"], "x");
    EXPECT_EQ(with_capabilities["original_dicom_path"], "remote::a::o.dcm");
    EXPECT_EQ(with_capabilities["original_dicom_available"], true);
    EXPECT_EQ(with_capabilities["raster_best_path"], nullptr);
}

TEST_F(RemoteProxySourceTest, ViewerCapabilitiesNameOurOwnPaths)
{
    const auto source = make_source({{"IMAGE_FORMAT", "jpeg"}});
    // original matters only where dicom is true; otherwise the expected DICOM path is null and the
    // field is not compared.
    struct Case {
        std::string path;
        Json record;
        bool dicom;
        bool raster_best;
        std::string original;
    };
    // DICOM is recognised by the file ending in any case (DCM, Dicom), by the flag in the record
    // or by its mime type. Among these cases raster_best is available just where the ending names
    // DICOM; the flag or the mime type alone does not bring it. Paths in the records already carry
    // the prefix, the bare ones in the first column do not.
    const std::vector<Case> cases = {
        {"a::x.DCM", Json::object(), true, true, "remote::a::x.DCM"},
        {"a::x.jpg", Json::object(), false, false, "remote::a::x.jpg"},
        {"", {{"path", "remote::a::p.jpg"}, {"orig", "remote::a::o.Dicom"}}, true, true, "remote::a::o.Dicom"},
        {"", {{"orig", "remote::a::o.jpg"}, {"original_dicom_available", true}}, true, false, "remote::a::o.jpg"},
        {"", {{"orig", "remote::a::o"}, {"remote_mime_type", "application/DICOM"}}, true, false, "remote::a::o"},
    };
    for (const Case& c : cases) {
        const Json capabilities = source->get_viewer_capabilities(c.path, c.record);
        // Names the failing case in the output, since the expectations are shared by the whole
        // table.
        SCOPED_TRACE(c.path + c.record.dump());
        EXPECT_EQ(capabilities["dicom"]["available"], c.dicom);
        EXPECT_EQ(capabilities["dicom"]["path"], c.dicom ? Json(c.original) : Json());
        EXPECT_EQ(capabilities["raster_best"]["available"], c.raster_best);
        EXPECT_EQ(capabilities["preview"]["formats"], Json::array({"jpeg", "jpg", "png", "webp"}));
        // Without DICOM one viewer mode and one quality level remain; with it there are two and
        // three.
        EXPECT_EQ(capabilities["viewer_modes"].size(), c.dicom ? 2u : 1u);
        EXPECT_EQ(capabilities["quality_levels"].size(), c.dicom ? 3u : 1u);
        EXPECT_EQ(capabilities["dicom"]["transport"], "remote_raw");
    }
    // The record reports that a lossless version can be made, and this moves the preferred variant
    // to lossless.
    const Json lossless = source->get_viewer_capabilities(
        "a::x.dcm", {{"viewer_capabilities", {{"dicom", {{"lossless_repack_available", true}}}}}});
    EXPECT_EQ(lossless["dicom"]["preferred_variant"], "lossless");
    EXPECT_EQ(source->get_viewer_capabilities("a::x.jpg", {})["preview"]["path"], "remote::a::x.jpg");
    // Without a preview of its own, the preview is the original that DICOM would use.
    const Json without_preview = source->get_viewer_capabilities(
        "", {{"orig", "remote::a::o.jpg"}, {"original_dicom_path", "remote::a::o.dcm"}});
    EXPECT_EQ(without_preview["preview"]["path"], "remote::a::o.dcm");
    EXPECT_EQ(without_preview["dicom"]["path"], "remote::a::o.dcm");
}

TEST_F(RemoteProxySourceTest, ARecordingWithOnlyOneOfItsPathsIsPrefixedOnce)
{
    const auto source = make_source();
    // An empty original stands for a null original_dicom_path in the record.
    struct Case {
        Json recording;
        std::string preview;
        std::string original;
    };
    // A missing path is filled from the other one, and a .dcm file serves as preview and original
    // alike. The filled path must not get the prefix twice, as in remote::remote::a::o.dcm. A .jpg
    // with a blank orig has no DICOM original.
    const std::vector<Case> cases = {
        {{{"orig", "a::o.dcm"}}, "remote::a::o.dcm", "remote::a::o.dcm"},
        {{{"path", "a::p.dcm"}}, "remote::a::p.dcm", "remote::a::p.dcm"},
        {{{"path", "a::p.jpg"}, {"orig", ""}}, "remote::a::p.jpg", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recording.dump());
        const Json record = source->prefix_record(c.recording);
        EXPECT_EQ(record["preview_path"], c.preview);
        EXPECT_EQ(record["viewer_capabilities"]["preview"]["path"], c.preview);
        EXPECT_EQ(record["original_dicom_path"], c.original.empty() ? Json() : Json(c.original));
    }
}

TEST_F(RemoteProxySourceTest, CachedAnswersAreCopiesAndAReloadStartsAfresh)
{
    const auto source = make_source();
    // A limit of 0 is turned into 20 before the cache is asked, so both calls share one entry and
    // one request.
    source->list_patients("", 0);
    source->list_patients("", 20);
    EXPECT_EQ(peer_.count("GET /api/patients"), 1u);
    // Another limit makes another entry, and so does a search for a single space, which is not
    // trimmed to the blank one.
    source->list_patients("", 50);
    source->list_patients(" ", 20);
    EXPECT_EQ(peer_.count("GET /api/patients"), 3u);

    // The caller empties its own result. Had the cache handed out its entry, the next call would
    // find no recordings.
    Json details = source->get_patient_details("registry:abc").value();
    details["aufnahmen"].clear();
    EXPECT_EQ(source->get_patient_details("registry:abc").value()["aufnahmen"].size(), 1u);
    source->get_metadata("a::b");
    source->get_metadata("a::b");
    EXPECT_EQ(peer_.count("GET /api/patient/"), 1u);
    EXPECT_EQ(peer_.count("GET /api/metadata"), 1u);

    // An answer that arrives after the reload belongs to the old settings and is not kept.
    peer_.hold_patients = true;
    // The search needs its own thread because it blocks until the peer answers. Waiting for
    // patients_held ensures that the request left with the old settings; a reload before that
    // would test nothing.
    auto late = std::async(std::launch::async, [&] { return source->list_patients("late", 20); });
    peer_.patients_held.get_future().wait();
    source->reload(Json{{"BASE_URL", peer_.url()}, {"API_KEY", "new"}});
    peer_.release.set_value();
    // The caller still gets its two patients; the answer is merely kept out of the cache.
    EXPECT_EQ(late.get().size(), 2u);

    // The same search reaches the peer a second time, and so does the metadata cached before the
    // reload. The last request carries the new key.
    source->list_patients("late", 20);
    source->get_metadata("a::b");
    EXPECT_EQ(peer_.count("GET /api/patients?limit=20&q=late"), 2u);
    EXPECT_EQ(peer_.count("GET /api/metadata"), 2u);
    EXPECT_EQ(peer_.received().back().headers.at("x-api-key"), "new");
}

TEST_F(RemoteProxySourceTest, HealthAndStatusNeverRaise)
{
    // This source is built but not configured, so the check fails without sending a request.
    RemoteProxySource unconfigured({{"BASE_URL", peer_.url()}}, "remote", folder_.path());
    EXPECT_FALSE(unconfigured.healthcheck());
    EXPECT_TRUE(peer_.targets().empty());

    // A blank instance key falls back to remote_proxy. Configuring without a URL is no error; the
    // health check simply reports false.
    RemoteProxySource empty(Json::object(), "");
    empty.configure();
    EXPECT_FALSE(empty.healthcheck());
    EXPECT_EQ(empty.key(), "remote_proxy");
    EXPECT_EQ(empty.name(), "Remote Proxy");

    const auto source = make_source({{"STATUS_CACHE_TTL", 30}});
    EXPECT_TRUE(source->healthcheck());
    const Json status = source->get_status();
    EXPECT_EQ(status,
              (Json{{"key", "remote"},
                    {"type", "remote_proxy"},
                    {"name", "Remote Proxy"},
                    {"available", true},
                    {"base_url", peer_.url()},
                    {"error", nullptr}}));
    // The health check asks the peer afresh and fails, while get_status() keeps serving the answer
    // it cached for 30 seconds.
    peer_.health_status = 500;
    EXPECT_FALSE(source->healthcheck());
    EXPECT_THAT(source->last_error().value_or(""), HasSubstr("500"));
    // The error text may end up in front of users, so it must not contain the API key.
    EXPECT_THAT(source->last_error().value_or(""), testing::Not(HasSubstr("secret")));
    EXPECT_EQ(source->get_status(), status) << "the status lags by its lifetime";
    // A second shutdown must do no harm.
    source->shutdown();
    source->shutdown();
    EXPECT_FALSE(source->is_available());
}

TEST_F(RemoteProxySourceTest, APeerWhosePatientRequestsFailIsNotHealthyThoughItsHealthRequestPasses)
{
    // The status must not be served from the cache here, since it is read after each change of the
    // fault.
    const auto source = make_source({{"STATUS_CACHE_TTL", 0}});
    for (const FakePeer::Fault fault : {FakePeer::Fault::server_error, FakePeer::Fault::nonsense}) {
        // Each round starts from a healthy peer, so the failure that follows is due to the new
        // fault and not left over from the round before.
        peer_.fault = FakePeer::Fault::none;
        ASSERT_TRUE(source->healthcheck());
        // Also when the last patient list is still cached.
        source->list_patients("", 1);
        peer_.fault = fault;
        EXPECT_FALSE(source->healthcheck());
        // cannot_read separates a peer that is reachable but cannot deliver patients from one that
        // does not answer properly at all. The connection test with the same settings has to reach
        // the same verdict.
        EXPECT_TRUE(source->cannot_read());
        EXPECT_EQ(source->get_status()["cannot_read"], true);
        const ConnectionTestResult test = source->test_settings(source->config());
        EXPECT_FALSE(test.success);
        EXPECT_THAT(test.message, HasSubstr("Verbunden, aber kann nicht lesen: "));
    }
    // The fault of the last round is still set, but now the health call itself fails. The peer
    // then counts as not reachable, and the status has no cannot_read entry.
    peer_.health_status = 500;
    EXPECT_FALSE(source->healthcheck());
    EXPECT_FALSE(source->cannot_read());
    EXPECT_FALSE(source->get_status().contains("cannot_read"));
}

TEST_F(RemoteProxySourceTest, SettingsFormAndConnectionTest)
{
    const auto source = make_source();
    const SettingsSchema schema = source->get_settings_schema();
    std::vector<std::string> keys;
    for (const SettingsField& field : schema.fields)
        keys.push_back(field.key);
    EXPECT_THAT(keys,
                ElementsAre("ENABLED", "MATCH_BY_PATIENT_ID", "LABEL", "BASE_URL", "API_KEY", "TIMEOUT",
                            "METADATA_CACHE_TTL", "PATIENT_LIST_CACHE_TTL", "PATIENT_DETAILS_CACHE_TTL",
                            "STATUS_CACHE_TTL", "VERIFY_TLS", "AUTO_DOWNLOAD_CA", "PINNED_CA_FINGERPRINT",
                            "IMAGE_FORMAT", "JPEG_QUALITY", "MAX_WIDTH", "MAX_HEIGHT"));
    // Index 13 is IMAGE_FORMAT in the order checked above. Its last option stores jpg but shows
    // jpeg, so a new field before it would shift the index.
    EXPECT_EQ(schema.fields[13].options.back().value, "jpg");
    EXPECT_EQ(schema.fields[13].options.back().label, "jpeg");
    const auto icon = text::from_base64(schema.image_icon);
    ASSERT_TRUE(icon);
    // The length is given explicitly because the bytes contain zeros; built from the literal
    // alone, the string would end at the first one and be empty.
    EXPECT_EQ(icon->substr(0, 6), std::string("\0\0\1\0\6\0", 6)) << "an icon file of six images";

    EXPECT_THAT(source->validate_settings(Json::object()).errors, ElementsAre("Proxy URL fehlt.", "API-Key fehlt."));
    EXPECT_TRUE(source->validate_settings({{"BASE_URL", " "}, {"API_KEY", "k"}}).valid());

    // Makes the live source available first, so that the end of the test can show that the trials
    // left it untouched.
    source->healthcheck();
    const ConnectionTestResult reached = source->test_settings({{"BASE_URL", peer_.url()}, {"API_KEY", "trial"}});
    EXPECT_TRUE(reached.success);
    EXPECT_EQ(reached.message, "Remote Proxy erreichbar.");
    EXPECT_EQ(peer_.received().back().headers.at("x-api-key"), "trial");
    // No server is expected on port 1, so the connection fails at once. The message is repeated as
    // the one entry in errors.
    const ConnectionTestResult unreachable = source->test_settings({{"BASE_URL", "http://127.0.0.1:1"}});
    EXPECT_FALSE(unreachable.success);
    EXPECT_THAT(unreachable.errors, ElementsAre(unreachable.message));
    // A bad number, for which the constructor throws, comes back from the connection test as a
    // failed result.
    EXPECT_FALSE(source->test_settings({{"TIMEOUT", "soon"}}).success);

    source->healthcheck();
    EXPECT_TRUE(source->is_available());
    EXPECT_EQ(peer_.received().back().headers.at("x-api-key"), "secret") << "the live source keeps its settings";
}

// An archive of this practice that knows the peer's first patient too.
class LocalArchive : public BaseDataSource {
public:
    LocalArchive(Json config, std::string key)
        : BaseDataSource("local", "Lokal", std::move(config), std::move(key))
    {
    }
    void initialize() override { mark_available(); }
    // Ignores the search text and the limit, so the local patient is part of every answer.
    std::vector<Json> list_patients(const std::string&, int) override
    {
        // Name, birth date and card number equal those of registry:abc at the peer, but the guid
        // differs. The registry therefore has to merge the two by the shared data.
        return {make_patient_record({"1", "g-local", "Müller", "Jürgen", "14.03.1968", "4711", "01.01.2024"})};
    }
    std::optional<Json> get_patient_details(const std::string&) override
    {
        Json details = list_patients("", 1).front();
        // These paths already carry the "local::" prefix, by which the registry finds the archive
        // a reference belongs to.
        details["aufnahmen"] = Json::array({{{"source", key()},
                                             {"id", 1},
                                             {"datum", "01.01.2024"},
                                             {"path", "local::P_1\\b.jpg"},
                                             {"orig", "local::P_1\\b.jpg"}}});
        return details;
    }
};

TEST_F(RemoteProxySourceTest, RemotePatientsMergeWithLocalOnesAndTheirImagesComeBackThroughTheRegistry)
{
    TemporaryFolder cache;
    // The entry is called "Remote" here, yet the status and the ids below use the lower-case key
    // remote.
    DataSourceRegistry registry(
        {source_type<LocalArchive>("local"), source_type<RemoteProxySource>("remote_proxy")},
        {{"local", {{"ENABLED", true}}},
         {"Remote", {{"ENABLED", true}, {"TYPE", "remote_proxy"}, {"BASE_URL", peer_.url()}, {"API_KEY", "secret"}}}},
        cache.path());
    registry.load();
    registry.configure();
    registry.initialize();
    EXPECT_EQ(registry.get_status()["remote"]["available"], true);

    const std::vector<Json> patients = registry.list_patients("", 20);
    // The local patient merges with registry:abc, and the peer's second patient, 17, stays alone,
    // which makes two rows out of three.
    ASSERT_EQ(patients.size(), 2u);
    const Json& merged = patients[0];
    EXPECT_EQ(merged["sources"], (Json{{"local", "local:1"}, {"remote", "remote:registry:abc"}}));
    const Json details = registry.get_patient_details(text::to_text(merged["id"])).value();
    ASSERT_EQ(details["aufnahmen"].size(), 2u);
    // Looked up by source, so the test does not depend on the order in which the registry joins
    // the recordings.
    std::map<std::string, Json> by_source;
    for (const Json& each : details["aufnahmen"])
        by_source[each["source"]] = each;
    const Json& recording = by_source.at("remote");
    // Each bound to the state of its own archive.
    EXPECT_THAT(text::to_text(recording["path"]), testing::EndsWith("|remote::orvanis::P_1\\a.jpg"));
    EXPECT_EQ(recording["viewer_capabilities"]["preview"]["path"], recording["path"]);
    EXPECT_THAT(text::to_text(by_source.at("local")["path"]), testing::EndsWith("|local::P_1\\b.jpg"));

    // The path goes back as the registry handed it out. First the binding to the archive's state
    // and then "remote::" must come off, so that the peer sees orvanis::P_1\a.jpg, its own
    // reference.
    EXPECT_EQ(thumbnail_text(registry.get_thumbnail_stream(recording["path"]).stream.read()), "thumb");
    EXPECT_EQ(registry.get_metadata(recording["path"]), (Json{{"Modality", "IO"}}));
    registry.clear_source_volume_caches("remote::a::v", "remote");
    EXPECT_THAT(peer_.targets(), testing::Contains("GET /api/thumbnail?path=orvanis%3A%3AP_1%5Ca.jpg"));
    EXPECT_THAT(peer_.targets(), testing::Contains("GET /api/metadata?path=orvanis%3A%3AP_1%5Ca.jpg"));
    EXPECT_EQ(peer_.targets().back(), "POST /api/volume/cache/clear?path=a%3A%3Av");
}

TEST_F(RemoteProxySourceTest, AFaultyPeerCostsOnlyItsOwnResultsAndNeverTheStatus)
{
    TemporaryFolder cache;
    // The timeout of 1 second keeps the stalled search short. The list lifetime of 0 makes the
    // searches go to the peer; a cached list would hide the faults.
    DataSourceRegistry registry({source_type<LocalArchive>("local"), source_type<RemoteProxySource>("remote_proxy")},
                                {{"local", {{"ENABLED", true}}},
                                 {"remote",
                                  {{"ENABLED", true},
                                   {"TYPE", "remote_proxy"},
                                   {"BASE_URL", peer_.url()},
                                   {"API_KEY", "secret"},
                                   {"TIMEOUT", 1},
                                   {"PATIENT_LIST_CACHE_TTL", 0}}}},
                                cache.path());
    registry.load();
    registry.configure();
    registry.initialize();

    // While the peer keeps a search waiting, the status is there at once.
    peer_.hold_patients = true;
    auto waiting = std::async(std::launch::async, [&] { return registry.list_patients("", 20); });
    peer_.patients_held.get_future().wait();
    EXPECT_EQ(registry.get_status()["remote"]["available"], true);
    // Waiting zero seconds just asks whether the search has finished. It has not, so the status
    // above was really answered while the peer was holding back.
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    peer_.release.set_value();
    // After the release the search completes with the merged patient and the peer's second one.
    EXPECT_EQ(waiting.get().size(), 2u);

    // Whether the peer stalls, sends HTML or hangs up, the search returns without an error. One
    // row is left, and its source is the local archive, as nothing remote could be merged into it.
    for (const auto fault : {FakePeer::Fault::stall, FakePeer::Fault::nonsense, FakePeer::Fault::die}) {
        peer_.fault = fault;
        const std::vector<Json> patients = registry.list_patients("", 20);
        ASSERT_EQ(patients.size(), 1u) << static_cast<int>(fault);
        EXPECT_EQ(patients[0]["source"], "local");
    }
}

TEST_F(RemoteProxySourceTest, TheApiKeyGoesToTheConfiguredServerAlone)
{
    // The second server has its own port and is therefore another origin than the configured one.
    ScriptedHttpServer elsewhere([](const Received&) { return ScriptedHttpServer::answer(200, "{}"); });
    ScriptedHttpServer redirecting([&](const Received&) {
        return ScriptedHttpServer::answer(302, "", {"Location: " + elsewhere.url("/api/health")});
    });
    RemoteProxySource source({{"BASE_URL", redirecting.url()}, {"API_KEY", "secret"}}, "remote", folder_.path());
    source.configure();
    // The check succeeds, so the redirect was followed. The first request at each server then
    // shows that the key went to the configured one and was dropped on the way to the other.
    EXPECT_TRUE(source.healthcheck());
    EXPECT_EQ(redirecting.received().at(0).headers.at("x-api-key"), "secret");
    EXPECT_FALSE(elsewhere.received().at(0).has_header("x-api-key"));
}

// An HTTPS peer that offers `offered` as its authority and shows `identity`.
class TlsPeer {
public:
    // offered is captured by value in both lambdas, since the handlers run long after the
    // constructor's argument may be gone. Offered authority and shown identity are separate, so a
    // peer can offer an authority that did not sign its certificate.
    TlsPeer(const TemporaryFolder& folder, const crypto::CertifiedKey& identity, const std::string& offered,
            const std::string& name)
        : server_(folder.path(), identity, name, [this, offered](web::RouteGroup& group) {
            group.get("/api/ca.crt", "ca", [this, offered](web::Request& request) {
                record(request);
                return web::text_response(offered);
            });
            group.get("/api/health", "health", [this](web::Request& request) {
                record(request);
                return web::json_response(Json::object());
            });
            group.get("/api/patients", "patients", [this](web::Request& request) {
                record(request);
                return web::json_response({{"patients", Json::array()}});
            });
        })
    {
    }

    std::string url(const std::string& host = "localhost") const { return server_.url("", host); }
    // Lists path and key in the order of arrival and returns a copy, so the lock need not outlast
    // the call.
    std::vector<std::string> keys() const
    {
        const std::scoped_lock lock(mutex_);
        return keys_;
    }

private:
    void record(const web::Request& request)
    {
        // The handlers run on the server's side while the test reads the list, hence the lock. A
        // request without the key is noted with "-".
        const std::scoped_lock lock(mutex_);
        keys_.push_back(request.path() + " " + request.header("X-API-Key").value_or("-"));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> keys_;
    // Declared last for the same reason as in FakePeer: its handlers use the mutex and the list
    // above.
    TlsTestServer server_;
};

// Spells the SHA-256 digest of the bytes in pairs, as in ab:cd:0f, with no colon in front of the
// first pair. The settings accept this form and drop the colons.
std::string fingerprint_with_colons(const std::string& bytes)
{
    const std::string hex = crypto::sha256_hex(bytes);
    std::string spelled;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        spelled += (i ? ":" : "") + hex.substr(i, 2);
    return spelled;
}

TEST(RemoteProxyPinningTest, OnlyThePinnedAuthorityIsTrustedAndTheKeyStaysHome)
{
    const TestAuthorities& authorities = TestAuthorities::get();
    TemporaryFolder folder;
    const std::string pinned_ca = authorities.pinned_ca.certificate;
    TlsPeer genuine(folder, authorities.pinned_server, pinned_ca, "genuine");
    // Shows a certificate of another authority, which the machine trusts, while offering the pinned one.
    TlsPeer impostor(folder, authorities.other_server, pinned_ca, "impostor");
    // The file has to exist before SystemTrust points to it, and both must come before the first
    // connection.
    write_text_file(folder / "system.crt", authorities.other_ca.certificate);
    const SystemTrust system_trust(folder / "system.crt");

    const std::filesystem::path ca_folder = folder / "cache" / "remote_proxy_ca";
    // The instance key names the file in ca_folder, so sources with different keys do not
    // overwrite each other's authority.
    const auto source_for = [&](const std::string& url, const std::string& pin, const std::string& key = "remote") {
        return std::make_unique<RemoteProxySource>(
            Json{{"BASE_URL", url}, {"API_KEY", "secret"}, {"AUTO_DOWNLOAD_CA", true}, {"PINNED_CA_FINGERPRINT", pin}},
            key, ca_folder);
    };
    const std::string pin = fingerprint_with_colons(pinned_ca);

    // The authority is fetched first and without the key, because the server is not verified yet
    // at that point. Only after the fingerprint matched do the health and patient requests carry
    // the key.
    const auto trusting = source_for(genuine.url(), pin);
    trusting->configure();
    EXPECT_TRUE(trusting->healthcheck());
    EXPECT_EQ(os::read_file(ca_folder / "remote.crt"), pinned_ca);
    EXPECT_THAT(genuine.keys(), ElementsAre("/api/ca.crt -", "/api/health secret", "/api/patients secret"));

    // The impostor offers the right authority, so configure() passes. Its own certificate comes
    // from the other authority, and although the machine trusts that one, the connection fails:
    // the pinned authority replaces the system's trust and does not add to it.
    const auto fooled = source_for(impostor.url(), pin, "impostor");
    fooled->configure();
    EXPECT_FALSE(fooled->healthcheck());
    // The certificate is the genuine one, but it is not valid for the address 127.0.0.1. Pinning
    // must not switch off the check of the host name.
    const auto wrong_host = source_for(genuine.url("127.0.0.1"), pin, "by-address");
    wrong_host->configure();
    EXPECT_FALSE(wrong_host->healthcheck());
    // The impostor saw the request for the authority and nothing else, so the key did not reach
    // it.
    EXPECT_THAT(impostor.keys(), ElementsAre("/api/ca.crt -"));

    // A wrong pin leaves the stored authority and the verification as they were.
    const std::string wrong_pin = std::string(64, 'A');
    // The pin "x" matches no fingerprint. The reload has to fail as a whole: the stored file keeps
    // its content, and the source goes on working with its earlier settings.
    const Json wrong_pin_settings = {
        {"BASE_URL", genuine.url()}, {"API_KEY", "secret"}, {"AUTO_DOWNLOAD_CA", true}, {"PINNED_CA_FINGERPRINT", "x"}};
    EXPECT_THROW(trusting->reload(wrong_pin_settings), RuntimeError);
    EXPECT_EQ(os::read_file(ca_folder / "remote.crt"), pinned_ca);
    EXPECT_TRUE(trusting->healthcheck());
    // Here the wrong pin has the right length and meets a source that has no earlier authority to
    // keep. So no file may appear, and the source must stay unusable afterwards.
    const auto never_pinned = source_for(genuine.url(), wrong_pin, "never");
    try {
        never_pinned->configure();
        FAIL() << "no error";
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(), "Remote Proxy CA-Fingerprint stimmt nicht überein.");
    }
    EXPECT_FALSE(never_pinned->healthcheck());
    EXPECT_FALSE(os::path_exists(ca_folder / "never.crt"));
    EXPECT_EQ(genuine.keys().back(), "/api/ca.crt -") << "no request with the key after a wrong pin";

    // An instance key cannot lead the file out of its folder, and a connection test writes none.
    const auto climbing = source_for(genuine.url(), pin, "../../certs/ca");
    climbing->configure();
    // Dots and slashes of the key are percent-encoded, which turns ../../certs/ca into a single
    // file name inside the folder.
    EXPECT_EQ(climbing->pinned_ca_file(), ca_folder / "%2E%2E%2F%2E%2E%2Fcerts%2Fca.crt");
    EXPECT_TRUE(os::is_file(climbing->pinned_ca_file()));
    // The source for "trial" is not configured itself; the pinned authority has to work for the
    // length of the test without being stored.
    const ConnectionTestResult test = source_for(genuine.url(), pin, "trial")
                                          ->test_settings({{"BASE_URL", genuine.url()},
                                                           {"API_KEY", "k"},
                                                           {"AUTO_DOWNLOAD_CA", true},
                                                           {"PINNED_CA_FINGERPRINT", pin}});
    EXPECT_TRUE(test.success) << test.message;
    EXPECT_FALSE(os::path_exists(ca_folder / "trial.crt"));
}

} // namespace
} // namespace tavrinox::remote_proxy
