/*
 * Tests the volume service against a real registry with two sources: "arch", whose DICOM files the
 * service decodes and caches itself, and "peer", which renders volumes and gets the requests
 * passed on. Both sources are of one fake class that counts calls and records requests in a Calls
 * object held by the fixture. Reading a file raises image_streams, so that counter shows whether a
 * view used the cached volume or went back to the archive. The last test needs none of this and
 * checks the lifetime of job records with a clock of its own.
 */
#include "services/volume/volume_service.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/dicom/file.h"
#include "platform/errors.h"
#include "platform/imaging/codecs.h"
#include "services/volume/volume_jobs.h"
#include "tests/unit/support/temporary_folder.h"

namespace tavrinox {
namespace {

// An 8-bit volume of `frames` x 4 x 5 samples as a DICOM file.
std::string volume_file(std::size_t frames)
{
    // The frames are stacked into one tall image because the file is built from a single picture.
    // Setting Rows back to 4 and giving the number of frames then divides the same pixel bytes: 20
    // per frame, 120 for six frames.
    imaging::Image stacked(imaging::Mode::grey8, 5, 4 * frames);
    for (std::size_t i = 0; i < stacked.bytes().size(); ++i)
        stacked.bytes()[i] = static_cast<std::uint8_t>(i * 7);
    dicom::File file = dicom::File::from_image(stacked, "1.2.840.10008.5.1.4.1.1.2");
    file.data.set(dicom::tag::Rows, std::uint16_t{4});
    file.data.set(dicom::tag::NumberOfFrames, std::to_string(frames));
    return file.write();
}

// Belongs to the fixture and not to the source, since a reload of the registry may replace the
// source object and the counts have to go on. The counters are atomic because preparation jobs run
// in the background.
struct Calls {
    std::atomic<int> image_streams = 0;
    std::atomic<int> slices = 0;
    // The image_identity() of every path.
    std::string identity;
    Json payload;
    VolumeSliceRequest slice;
};

// "local" keeps DICOM files that are decoded here; "remote" renders and prepares volumes itself.
class VolumeSource : public BaseDataSource {
public:
    // Keeps a reference to calls, which therefore has to outlive the source.
    VolumeSource(Calls& calls, bool renders, Json config, std::string key)
        : BaseDataSource(renders ? "remote" : "local", "Volumes", std::move(config), std::move(key))
        , calls_(calls)
        , renders_(renders)
    {
    }

    void initialize() override { mark_available(); }
    bool renders_volumes() const override { return renders_; }
    std::string image_identity(const std::string& /*path*/) const override { return calls_.identity; }

    ImageResult get_image_stream(const std::string& path, const RequestedFormat&) override
    {
        // Counted before the path is looked at, so failed reads count as well. Paths arrive here
        // without the archive key.
        ++calls_.image_streams;
        if (path == "broken.dcm")
            return bytes_result("not DICOM", "application/dicom", path);
        if (path != "v.dcm")
            throw NotFoundError(path);
        return bytes_result(volume_file(6), "application/dicom", path);
    }

    ImageResult get_volume_slice_stream(const std::string& path, const VolumeSliceRequest& request) override
    {
        ++calls_.slices;
        calls_.slice = request;
        // Returns the path as the image data, which lets a test see what the service passed on.
        // The panorama below adds the format to it.
        return bytes_result(path, "image/png", "remote.png");
    }

    ImageResult get_volume_panorama_stream(const std::string& path, const Json& payload,
                                           const std::string& format) override
    {
        calls_.payload = payload;
        return bytes_result(path + " " + format, "image/png", "remote.png");
    }

    Json prepare_volume(const std::string& path) override
    {
        // Null tells the service that this source does not prepare volumes itself, so the work is
        // done locally. The two cache calls below use null in the same way.
        return renders_ ? Json{{"job_id", "job/" + path}, {"source", "peer"}} : Json(nullptr);
    }

    Json get_volume_cache_status() override { return renders_ ? Json{{"count", 7}} : Json(nullptr); }
    Json clear_volume_cache(const std::string& image_ref) override
    {
        if (renders_ && image_ref == "fail")
            throw RuntimeError("peer down");
        return renders_ ? Json{{"cleared", image_ref}} : Json(nullptr);
    }

private:
    Calls& calls_;
    bool renders_;
};

class VolumeServiceTest : public testing::Test {
protected:
    VolumeServiceTest()
    {
        SourceTypes types{{"local",
                           [this](Json config, std::string key) {
                               return std::make_shared<VolumeSource>(local_, false, std::move(config), std::move(key));
                           }},
                          {"remote", [this](Json config, std::string key) {
                               return std::make_shared<VolumeSource>(remote_, true, std::move(config), std::move(key));
                           }}};
        // The service is built last, on a registry that has already been loaded and initialized.
        registry_ = std::make_unique<DataSourceRegistry>(
            types,
            Json{{"arch", {{"ENABLED", true}, {"TYPE", "local"}}}, {"peer", {{"ENABLED", true}, {"TYPE", "remote"}}}},
            cache_.path());
        registry_->load();
        registry_->initialize();
        volumes_ = std::make_unique<VolumeService>(*registry_);
    }

    // Polls with pauses of a millisecond and returns the finished record, or null after 10,000
    // attempts. An unknown id throws at value() instead of being waited for.
    Json wait_for_job(const std::string& id)
    {
        for (int i = 0; i < 10000; ++i) {
            Json job = volumes_->get_local_job(id).value();
            if (job["state"] == "ready" || job["state"] == "error")
                return job;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return nullptr;
    }

    // Members are destroyed in reverse order: first the service, then the registry with its
    // sources, then the folder, and the Calls last. Moving the Calls below the registry would
    // leave the sources with dangling references during teardown.
    Calls local_;
    Calls remote_;
    TemporaryFolder cache_;
    std::unique_ptr<DataSourceRegistry> registry_;
    std::unique_ptr<VolumeService> volumes_;
};

TEST_F(VolumeServiceTest, ViewsOfOneImageDecodeItOnce)
{
    const ImageResult slice =
        volumes_->get_volume_slice_stream("arch::v.dcm", {.axis = SliceAxis::coronal, .index = "2"});
    EXPECT_EQ(slice.mimetype, "image/png");
    EXPECT_EQ(slice.filename, "slice.png");
    const imaging::Image image = imaging::decode(slice.stream);
    EXPECT_EQ(image.width(), 5U);
    EXPECT_EQ(image.height(), 6U);

    const Json curve = {{{"x", 0.2}, {"y", 0.2}}, {{"x", 0.8}, {"y", 0.6}}};
    // Without a format argument the payload's "webp" applies. In the reformat below the same
    // payload is overruled by the argument jpg.
    const ImageResult panorama =
        volumes_->get_volume_panorama_stream("arch::v.dcm", {{"points", curve}, {"format", "webp"}}, std::nullopt);
    EXPECT_EQ(panorama.mimetype, "image/webp");
    EXPECT_EQ(imaging::probe(panorama.stream).width, 1000U);
    const ImageResult reformat =
        volumes_->get_volume_reformat_stream("arch::v.dcm", {{"points", curve}, {"format", "webp"}}, TargetFormat::jpg);
    EXPECT_EQ(reformat.filename, "slice.jpg");
    EXPECT_EQ(local_.image_streams, 1);

    const Json status = volumes_->get_volume_cache_status();
    EXPECT_EQ(status["local"]["items"][0]["key"], "arch::v.dcm");
    // The slice loaded the volume; the panorama and the reformat then found it, which makes two
    // hits and one read of the file.
    EXPECT_EQ(status["local"]["items"][0]["hits"], 2);
    EXPECT_EQ(status["remote"], Json::parse(R"({"arch":null,"peer":{"count":7}})"));
}

TEST_F(VolumeServiceTest, AnArchiveThatWasExchangedIsReadAfresh)
{
    const Json peer = {{"ENABLED", true}, {"TYPE", "remote"}};
    const auto slice = [&] { volumes_->get_volume_slice_stream("arch::v.dcm", {}); };
    slice();
    // Adding a source while the settings of "arch" stay the same must not cost its cached volumes.
    registry_->reload({{"arch", {{"ENABLED", true}, {"TYPE", "local"}}}, {"peer", peer}, {"added", peer}});
    slice();
    EXPECT_EQ(local_.image_streams, 1);

    // With changed settings the same path may lead to another file, so the volume cached under
    // "arch::v.dcm" may no longer be served.
    registry_->reload({{"arch", {{"ENABLED", true}, {"TYPE", "local"}, {"PATH", "elsewhere"}}}, {"peer", peer}});
    slice();
    EXPECT_EQ(local_.image_streams, 2);
}

TEST_F(VolumeServiceTest, AFileThatTheArchiveWritesAnewUnderThePathIsReadAfresh)
{
    const auto slice = [&] { volumes_->get_volume_slice_stream("arch::v.dcm", {}); };
    local_.identity = "1000:1";
    slice();
    slice();
    EXPECT_EQ(local_.image_streams, 1);
    // Path and settings are unchanged; the new image identity alone has to make the cached volume
    // unusable.
    local_.identity = "1000:2";
    slice();
    EXPECT_EQ(local_.image_streams, 2);
}

TEST_F(VolumeServiceTest, CurvesAreCheckedBeforeTheFileIsReadAndNumbersAfter)
{
    // Null, an empty list, a single point and a text. "ab" has a length of two, so a check of the
    // length alone would let it pass.
    for (const Json& points : {Json(nullptr), Json::array(), Json{{{"x", 0}, {"y", 0}}}, Json("ab")}) {
        try {
            volumes_->get_volume_panorama_stream("arch::v.dcm", {{"points", points}}, std::nullopt);
            ADD_FAILURE() << points;
        } catch (const ValueError& error) {
            EXPECT_STREQ(error.what(), "mindestens zwei Kurvenpunkte erforderlich");
        }
    }
    // None of the refused requests may have cost a read of the file.
    EXPECT_EQ(local_.image_streams, 0);
    const Json points = {{{"x", 0}, {"y", 0}}, {{"x", 1}, {"y", 1}}};
    // The curve is valid here, so the file is read before "wide" turns out not to be a number,
    // which is why the counter rises to 1.
    EXPECT_THROW(
        volumes_->get_volume_reformat_stream("arch::v.dcm", {{"points", points}, {"widthMm", "wide"}}, std::nullopt),
        ValueError);
    EXPECT_EQ(local_.image_streams, 1);
    // An unknown archive and an unknown file in a known archive end in the same kind of error.
    EXPECT_THROW(volumes_->get_volume_slice_stream("nobody::v.dcm", {}), NotFoundError);
    EXPECT_THROW(volumes_->get_volume_slice_stream("arch::other.dcm", {}), NotFoundError);
}

TEST_F(VolumeServiceTest, ASourceThatRendersVolumesGetsTheRequest)
{
    const ImageResult slice = volumes_->get_volume_slice_stream(
        "peer::x.dcm",
        {.axis = SliceAxis::sagittal, .index = "12.5", .format = TargetFormat::jpg, .window_center = "40"});
    EXPECT_EQ(slice.stream.read(), "x.dcm");
    EXPECT_EQ(remote_.slice.axis, "sagittal");
    EXPECT_EQ(remote_.slice.index, 0);
    EXPECT_EQ(remote_.slice.format, "jpg");
    EXPECT_EQ(remote_.slice.window_center, "40");
    EXPECT_FALSE(remote_.slice.window_width);

    // The source gets the path without its key and the rest untouched, including the unknown
    // "extra". The empty list of points is not refused here, unlike for a local volume. With no
    // format given, png is passed on.
    const Json payload = {{"path", "peer::x.dcm"}, {"points", Json::array()}, {"extra", 1}};
    EXPECT_EQ(volumes_->get_volume_panorama_stream("peer::x.dcm", payload, std::nullopt).stream.read(), "x.dcm png");
    EXPECT_EQ(remote_.payload, Json::parse(R"({"path":"x.dcm","points":[],"extra":1})"));
    // Nothing of a delegated volume ends up in the local cache.
    EXPECT_EQ(volumes_->cache().status()["count"], 0);
}

TEST_F(VolumeServiceTest, APreparedVolumeIsTheOneTheViewsUse)
{
    // Returns at once with a snapshot of the job, which keeps saying "queued". Progress has to be
    // asked for by id.
    const Preparation preparation = volumes_->prepare_volume("arch::v.dcm");
    ASSERT_FALSE(preparation.is_remote);
    EXPECT_EQ(preparation.job["state"], "queued");
    const Json job = wait_for_job(preparation.job["id"]);
    EXPECT_EQ(job["state"], "ready");
    EXPECT_EQ(job["progress"], 100);
    EXPECT_EQ(job["message"], "Volumen bereit.");
    EXPECT_EQ(job["result"]["frames"], 6);
    EXPECT_EQ(job["result"]["rows"], 4);
    EXPECT_EQ(job["result"]["cols"], 5);
    EXPECT_EQ(job["result"]["cache"]["count"], 1);

    // The preparation stored the volume under the key that the views use, so this slice causes no
    // second read.
    volumes_->get_volume_slice_stream("arch::v.dcm", {});
    EXPECT_EQ(local_.image_streams, 1);
}

TEST_F(VolumeServiceTest, AFailedPreparationIsRecordedInItsJob)
{
    // The file can be fetched but not decoded. As that happens in the background, the error can
    // only be reported in the record, and progress still ends at 100.
    const Json job = wait_for_job(volumes_->prepare_volume("arch::broken.dcm").job["id"]);
    EXPECT_EQ(job["state"], "error");
    EXPECT_EQ(job["progress"], 100);
    EXPECT_EQ(job["message"], "Fehler beim Vorbereiten des Volumens.");
    EXPECT_FALSE(text::text_or(job["error"]).empty());
    EXPECT_TRUE(job["result"].is_null());

    // An unknown archive is noticed before a job exists, so it is thrown to the caller at once.
    EXPECT_THROW(volumes_->prepare_volume("nobody::v.dcm"), NotFoundError);
    const Preparation delegated = volumes_->prepare_volume("peer::x.dcm");
    // The answer of a source that prepares volumes itself is handed on unchanged, and is_remote
    // tells the caller that the job is not a local one.
    EXPECT_TRUE(delegated.is_remote);
    EXPECT_EQ(delegated.job, Json::parse(R"({"job_id":"job/x.dcm","source":"peer"})"));
}

TEST_F(VolumeServiceTest, ClearsTheLocalCacheAndAsksTheSources)
{
    volumes_->get_volume_slice_stream("arch::v.dcm", {});
    // Zero, because "arch::other.dcm" was never cached. The sources receive the reference whole,
    // with the archive key.
    EXPECT_EQ(volumes_->clear_volume_cache("arch::other.dcm", ""), Json::parse(R"({"local":0,
        "remote":{"arch":null,"peer":{"cleared":"arch::other.dcm"}}})"));
    // An exception in one source becomes an "error" entry in its own place, so the answers of the
    // others are not lost.
    EXPECT_EQ(volumes_->clear_volume_cache("fail", ""),
              Json::parse(R"({"local":0,"remote":{"arch":null,"peer":{"error":"peer down"}}})"));
    // Naming a source restricts the clearing to it. The local part is null, meaning not touched,
    // as opposed to 0 for nothing found.
    EXPECT_EQ(volumes_->clear_volume_cache("", "peer"),
              Json::parse(R"({"local":null,"remote":{"peer":{"cleared":""}}})"));
    EXPECT_EQ(volumes_->cache().status()["count"], 1);
    // With neither a reference nor a source, the local cache is emptied; the one volume had
    // survived the calls above.
    EXPECT_EQ(volumes_->clear_volume_cache("", "")["local"], 1);
    EXPECT_THROW(volumes_->clear_volume_cache("", "nobody"), NotFoundError);
}

TEST(VolumePrepareJobs, KeepARecordForItsTimeAfterTheLastUpdate)
{
    // Read through a reference by the clock function, so the test moves time by changing it.
    double now = 1000;
    VolumePrepareJobs jobs(900, [&] { return now; });
    const std::string kept = jobs.create("a::v.dcm")["id"];
    EXPECT_EQ(kept.size(), 32U);
    now += 900;
    EXPECT_TRUE(jobs.get(kept)); // exactly 900 s: still there
    now += 0.5;
    // The first record is now 900.5 seconds old and gone, whereas exactly 900 was still allowed.
    const std::string refreshed = jobs.create("a::w.dcm")["id"];
    EXPECT_FALSE(jobs.get(kept));

    // The second record is 901 seconds old and overdue, but nothing has removed it yet.
    now += 901;
    // An update before the next sweep saves the record.
    EXPECT_EQ(jobs.update(refreshed, {{"state", "loading"}})->at("state"), "loading");
    // The update also renewed the timestamp, so the record's time starts again from here.
    EXPECT_EQ(jobs.get(refreshed)->at("updated"), now);
    EXPECT_FALSE(jobs.update("unknown", {{"state", "ready"}}));

    // get() hands out a copy: changing it must not reach the stored record, which can change only
    // through update().
    Json copy = *jobs.get(refreshed);
    copy["state"] = "changed";
    EXPECT_EQ(jobs.get(refreshed)->at("state"), "loading");
}

} // namespace
} // namespace tavrinox
