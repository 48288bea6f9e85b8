/*
 * Runs the registry over scripted archives and checks which of them answers for an image path, and
 * what the thumbnail and metadata caches keep. Answers carry their origin, such as a/x for the
 * path a::x, so a test can tell which archive a result came from, even when it came from a cache.
 * Thumbnails lie in a folder on disk and survive a second start(), while metadata is asked for
 * again after a reload. Scripted failures and recorded calls show whether an archive was asked at
 * all.
 */
#include <algorithm>
#include <future>

#include "platform/errors.h"
#include "platform/os/files.h"
#include "services/data_sources/registry/metadata_cache.h"
#include "services/data_sources/registry/thumbnail_cache.h"
#include "tests/unit/support/scripted_archives.h"

namespace tavrinox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::SizeIs;
using testing::ThrowsMessage;

class Images : public RegistryTest {
protected:
    // Reads the stream to its end and returns the origin that the scripted picture carries, so
    // results can be compared as short texts.
    std::string thumbnail(const std::string& path)
    {
        return thumbnail_text(registry_->get_thumbnail_stream(path).stream.read());
    }
    // Counts the direct entries of the folder, subfolders included. The folder must exist, or the
    // iterator throws.
    std::ptrdiff_t cached_files() { return std::distance(fs::directory_iterator(cache_ / "thumbnails"), {}); }
};

TEST_F(Images, ComeFromTheSourceThatThePrefixNamesOrTheOnlyOneThatClaimsThePath)
{
    a_.is_online = false;
    start({{"a", entry("a")}, {"b", entry("b")}, {"c", entry("c")}});

    // The first letter of the origin is the key of the source: c/P_1 must come from c through all
    // four ways of asking.
    const auto expect_owned = [&](const std::string& path, const std::string& origin) {
        EXPECT_EQ(registry_->get_image_stream(path).stream.read(), origin);
        EXPECT_EQ(thumbnail(path), origin);
        EXPECT_EQ(registry_->get_metadata(path), origin);
        EXPECT_EQ(registry_->prepare_volume(path), Json({{"job_id", origin}, {"source", origin.substr(0, 1)}}));
    };
    // Only the first prefix is taken off, so c::c::P_1 reaches c as c::P_1. A prefix also leads to
    // a, although it is offline.
    for (const auto& [path, origin] : {std::pair{"c::P_1", "c/P_1"}, {"a::P_1", "a/P_1"}, {"c::c::P_1", "c/c::P_1"}})
        expect_owned(path, origin);
    // Three archives claim a bare path, one of them offline, and it could be any one's image.
    for (const std::string path : {"P_1", "P_1::x", "C::P_1", "c:P_1", "gone::P_1", ""}) {
        // Keys are compared with their case and need two colons, and gone is no entry. Such paths
        // count as bare ones, and the message is exactly the path that was asked for.
        EXPECT_THAT([&] { registry_->get_image_stream(path); }, ThrowsMessage<NotFoundError>(path));
        EXPECT_THROW(thumbnail(path), NotFoundError);
        EXPECT_THROW(registry_->get_metadata(path), NotFoundError);
        EXPECT_THROW(registry_->get_viewer_capabilities(path), NotFoundError);
    }
    EXPECT_THROW(registry_->get_metadata("b::missing"), NotFoundError);
    const std::string log = log_of([&] { EXPECT_THROW(registry_->get_image_stream("P_1"), NotFoundError); });
    EXPECT_THAT(log, testing::HasSubstr("Bildreferenz ohne Datenquelle passt zu mehreren Datenquellen (a, b, c): P_1"));
    // One request writes one line to the log, not one for each archive that claims the path.
    EXPECT_EQ(std::ranges::count(log, '\n'), 1);
    // An ambiguous path is refused before an archive is asked for the image; b has had no such
    // call so far.
    EXPECT_THAT(b_.calls("image"), SizeIs(0));

    // An archive that is offline still claims its paths, which no other answers for meanwhile.
    registry_->reload({{"a", entry("a")}, {"b", entry("b")}});
    EXPECT_THROW(registry_->get_image_stream("P_1"), NotFoundError);
    EXPECT_THROW(thumbnail("P_1"), NotFoundError);
    registry_->reload({{"a", entry("a")}});
    EXPECT_THROW(registry_->get_image_stream("P_1"), NotFoundError);
    // With the others gone, the one left is the only one that the path can mean.
    registry_->reload({{"b", entry("b")}});
    expect_owned("P_1", "b/P_1");
    expect_owned("P_1::x", "b/P_1::x");
    // Once the owner is clear, its own failure comes through and is not turned into an image that
    // was not found.
    b_.fail_on("image");
    EXPECT_THROW(registry_->get_image_stream("P_1"), RuntimeError);
}

TEST_F(Images, FindingsComeOnlyFromTheArchiveOfTheImage)
{
    start();
    const auto findings = [&](const std::string& path) {
        return column(registry_->get_findings_for_image_path(path), "description");
    };

    EXPECT_THAT(findings("b::P_1"), ElementsAre("b/P_1"));
    // A path that several archives claim gives an empty list here, where the image itself would
    // throw.
    EXPECT_THAT(findings("P_1"), testing::IsEmpty());
    a_.fail_on("findings");
    // The failure of a does not spoil the answer: the finding from b still arrives.
    EXPECT_THAT(findings("unclaimed"), ElementsAre("b/unclaimed"));
}

TEST_F(Images, CapabilitiesFollowThePrefixThenTheRecordThenTheClaim)
{
    start();
    const Json record = {{"source", "b"}, {"orig", "b::P_2.dcm"}};

    // The prefix a wins over the record's source b; a bare path follows the record, and an empty
    // path takes the record's orig, whose .dcm makes DICOM available.
    EXPECT_EQ(registry_->get_viewer_capabilities("a::P_1.jpg", record)["source"], "a");
    EXPECT_EQ(registry_->get_viewer_capabilities("P_1.jpg", record)["source"], "b");
    EXPECT_EQ(registry_->get_viewer_capabilities("", record)["dicom"]["available"], true);
    EXPECT_EQ(registry_->get_viewer_capabilities("b::P_1.jpg"), Json::parse(R"({
        "source": "b",
        "preview": {"available": true, "path": "P_1.jpg", "is_raster": true, "formats": ["webp", "jpg", "png"],
                    "recommended_format": "webp"},
        "dicom": {"available": false, "path": null, "transport": "original", "preferred_variant": "original",
                  "lossless_repack_available": false},
        "viewer_modes": ["preview"], "preferred_mode": "preview", "quality_levels": ["preview"]})"));
}

TEST_F(Images, OriginalDicomIsGivenOnlyWhereTheSourceOffersIt)
{
    start();

    EXPECT_EQ(registry_->get_original_dicom_stream("b::P_1.dcm").stream.read(), "b/P_1.dcm");
    // Asking for the original of a .jpg throws instead of falling back to the picture.
    EXPECT_THAT([&] { registry_->get_preferred_viewer_stream("b::P_1.jpg", ViewerStream::original_dicom); },
                ThrowsMessage<NotFoundError>("Quelle stellt kein Original-DICOM bereit: b::P_1.jpg"));
    EXPECT_EQ(registry_->get_preferred_viewer_stream("b::P_1.jpg", ViewerStream::image, parse_requested_format("webp"))
                  .mimetype,
              "image/webp");
}

TEST_F(Images, VolumeCachesOfSourcesAreClearedOneByOne)
{
    a_.fail_on("clear");
    start();

    // The failure of a is reported under its own key and does not keep b from being cleared.
    EXPECT_EQ(registry_->clear_source_volume_caches("b::v", "").dump(), R"({"a":{"error":"kaputt"},"b":"b/b::v"})");
    EXPECT_EQ(registry_->clear_source_volume_caches("", "b").dump(), R"({"b":"b/"})");
    EXPECT_EQ(registry_->get_source_volume_caches().dump(), R"({"a":null,"b":null})");
    EXPECT_THROW(registry_->clear_source_volume_caches("", "gone"), NotFoundError);
    EXPECT_THROW(registry_->get_volume_prepare_status("a", "job"), NotImplementedError);
}

TEST_F(Images, CachedThumbnailKeepsItsTypeAndOutlivesARestartWithoutTheSource)
{
    start();
    EXPECT_EQ(registry_->get_thumbnail_stream("a::x.png").from_cache, false);

    // From here a cannot make thumbnails, so the second start can answer only from what the first
    // one left on disk.
    a_.fail_on("thumbnail");
    start();
    const ImageResult cached = registry_->get_thumbnail_stream("a::x.png");

    EXPECT_EQ(cached.from_cache, true);
    EXPECT_EQ(cached.mimetype, "image/png");
    // The stream holds a picture with the origin at its end, so only the end is compared.
    EXPECT_THAT(cached.stream.read(), testing::EndsWith("a/x.png"));
}

TEST_F(Images, SourceDecidesWhetherAndUnderWhichKeyAThumbnailIsCached)
{
    start();
    // The folder is gone after the start, so storing the first thumbnail has to create it again.
    fs::remove_all(cache_.path());

    // from_cache has three states: no value when the source does not let the thumbnail be cached,
    // false when it was just made, true when it was kept from before.
    EXPECT_EQ(registry_->get_thumbnail_stream("a::x.private").from_cache, std::nullopt);
    EXPECT_EQ(registry_->get_thumbnail_stream("a::x.late").from_cache, false);
    EXPECT_EQ(registry_->get_thumbnail_stream("a::x.late").from_cache, true);
    EXPECT_EQ(cached_files(), 1);
    // The file name is fixed here, so a change in how it is derived shows up; thumbnails already
    // on disk could not be found under another name.
    EXPECT_EQ(thumbnail_text(os::read_file(cache_ / "thumbnails"
                                           / "089001a35679a33ef3db0ca350db9b9a2f0136e0e327577b04b3b98127470961.jpg")),
              "a/x.late");
}

TEST_F(Images, OldestThumbnailsMakeRoomByCountAndBySize)
{
    start();
    const fs::path folder = cache_ / "thumbnails";
    const std::uint64_t new_size = scripted_thumbnail("a/P_1", false).size();
    // Beside the new one, room for one more: by count, and by size for the 1,000 bytes of one of the others.
    ThumbnailCache by_count(folder, 2, std::uint64_t{1} << 30);
    // With old and oldest the folder would hold new_size + 2000 bytes. Removing oldest brings it
    // to new_size + 1000, which is just allowed, so old stays.
    ThumbnailCache by_size(folder, 10, new_size + 1000);
    fs::create_directory(folder / "subfolder");
    for (ThumbnailCache* cache : {&by_count, &by_size}) {
        by_count.suspend();
        by_count.resume();
        for (const auto& [name, age] : {std::pair{"old", 1h}, std::pair{"oldest", 2h}}) {
            os::write_file_atomically(folder / name, std::string(1000, 'x'));
            // Age is set through the time of the last write, which makes oldest an hour older than
            // old.
            fs::last_write_time(folder / name, fs::file_time_type::clock::now() - age);
        }

        cache->get([&] { return registry_->sources().resolve_source_for_path("a::P_1"); });

        EXPECT_FALSE(fs::exists(folder / "oldest"));
        EXPECT_TRUE(fs::exists(folder / "old"));
        // The new thumbnail, old and the subfolder, which must neither be removed nor use up room.
        EXPECT_EQ(cached_files(), 3);
    }
}

TEST_F(Images, AThumbnailThatIsNoSmallPictureIsNoneAndNotKept)
{
    start();
    for (const std::string path : {"a::P_1.broken", "a::P_1.huge"}) {
        EXPECT_THROW(registry_->get_thumbnail_stream(path), NotFoundError) << path;
        EXPECT_THROW(registry_->get_thumbnail_stream(path), NotFoundError) << path;
        // The calls add up over both paths: two after the broken one, four after the huge one. An
        // answer kept from the first request would leave the count lower.
        EXPECT_THAT(a_.calls("thumbnail"), SizeIs(path.ends_with("huge") ? 4 : 2)) << "asked again";
    }
    EXPECT_EQ(cached_files(), 0);
    EXPECT_EQ(thumbnail("a::P_1"), "a/P_1");
}

TEST_F(Images, WritesThatAKillInterruptedLeaveNothingBehindAfterTheNextStart)
{
    const fs::path thumbnails = cache_ / "thumbnails";
    fs::create_directories(thumbnails);
    // Removed are names that end in a dot, eight lower-case hex digits and .tmp. Upper case, seven
    // digits, a name with nothing before the dot, and a file that is not one of the caches' own
    // are left alone.
    const std::pair<fs::path, bool> files[]{
        {thumbnails / "0a.jpg.0123abcd.tmp", false},
        {thumbnails / "0a.jpg", true},
        {thumbnails / "0a.jpg.0123ABCD.tmp", true},
        {thumbnails / "0a.jpg.0123abc.tmp", true},
        {thumbnails / ".0123abcd.tmp", true},
        {cache_ / "sources.stamp.89abcdef.tmp", false},
        {cache_ / "patient_members.jsonl.01234567.tmp", false},
        {cache_ / "other.json.01234567.tmp", true},
    };
    for (const auto& [file, is_kept] : files)
        os::write_file_atomically(file, "x");

    start();

    for (const auto& [file, is_kept] : files)
        EXPECT_EQ(fs::exists(file), is_kept) << file;
}

TEST_F(Images, CachedMetadataIsThatOfTheImageThatNowBearsThePath)
{
    start();
    a_.identities["x"] = "4096:1";
    registry_->get_metadata("a::x");
    EXPECT_EQ(registry_->get_metadata("a::x"), "a/x");
    EXPECT_THAT(a_.calls("metadata"), SizeIs(1));
    // The archive files another image under the path.
    a_.identities["x"] = "4100:2";
    // The text is the same for both images, so only the number of calls shows that the changed
    // identity made the registry ask again.
    EXPECT_EQ(registry_->get_metadata("a::x"), "a/x");
    EXPECT_THAT(a_.calls("metadata"), SizeIs(2));
}

TEST_F(Images, CachesForgetAnArchiveThatWasExchanged)
{
    start({{"a", entry("a")}});
    int drops = 0;
    const auto watch = registry_->on_archives_changed([&] { ++drops; });
    thumbnail("a::x");
    registry_->get_metadata("a::x");
    registry_->get_metadata("a::x");

    registry_->reload({{"a", entry("a")}, {"added", entry("c")}});
    thumbnail("a::x");
    registry_->get_metadata("a::x");
    EXPECT_THAT(a_.calls("thumbnail"), SizeIs(1));
    // The reload leaves a as it was: its thumbnail comes from disk, but its metadata is asked for
    // a second time.
    EXPECT_THAT(a_.calls("metadata"), SizeIs(2));
    EXPECT_EQ(drops, 0);

    // The key a now leads to the archive b, so what was kept under a::x must not be shown any
    // more.
    registry_->reload({{"a", entry("b")}, {"added", entry("c")}});
    EXPECT_EQ(thumbnail("a::x"), "b/x");
    EXPECT_EQ(registry_->get_metadata("a::x"), "b/x");
    EXPECT_EQ(drops, 2);

    // The exchange can also happen between two runs: the new registry finds thumbnails of b on
    // disk and must not use them for c.
    start({{"a", entry("c")}, {"added", entry("c")}});
    EXPECT_EQ(thumbnail("a::x"), "c/x");

    registry_->reload({{"added", entry("c")}});
    EXPECT_EQ(cached_files(), 0);
}

TEST_F(Images, WorkBegunBeforeOrDuringAReloadDoesNotRefillTheCaches)
{
    // Set by the test's thread and read by the threads that wait inside the archive, hence atomic.
    std::atomic<bool> is_reloaded = false;
    a_.on_call = [&](const std::string& call) {
        if (call.ends_with(" before"))
            eventually([&] { return is_reloaded.load(); });
    };
    // The entry first comes before a, so that its start during the reload can ask for images of a
    // while the old archive still answers.
    start({{"first", entry("c")}, {"a", entry("a")}});
    // Set after start(), so it does not run for the first initialisation but for the one in the
    // reload.
    c_.on_call = [&](const std::string& call) {
        if (call == "initialize") {
            EXPECT_EQ(thumbnail("a::during"), "a/during");
            EXPECT_EQ(registry_->get_metadata("a::during"), "a/during");
        }
    };
    auto slow_thumbnail = std::async(std::launch::async, [&] { return thumbnail("a::before"); });
    auto slow_metadata = std::async(std::launch::async, [&] { return registry_->get_metadata("a::before"); });
    // Both requests must be inside the old archive before the reload begins, or they would simply
    // start in the new one.
    ASSERT_TRUE(eventually([&] { return !a_.calls("thumbnail").empty() && !a_.calls("metadata").empty(); }));

    registry_->reload({{"first", entry("c")}, {"a", entry("b")}});
    is_reloaded = true;
    // Work that a reload re-pointing its archive overlaps is done again in the archive as it reads after it.
    EXPECT_EQ(slow_thumbnail.get(), "b/before");
    EXPECT_EQ(slow_metadata.get(), "b/before");

    for (const std::string path : {"before", "during"}) {
        // Had late or overlapping work been stored, a/before or a/during would come back here.
        EXPECT_EQ(thumbnail("a::" + path), "b/" + path);
        EXPECT_EQ(registry_->get_metadata("a::" + path), "b/" + path);
    }
    // The function refers to is_reloaded, which ends with this test body, while a_ belongs to the
    // fixture and lives longer.
    a_.on_call = nullptr;
}

TEST(MetadataCacheTest, EntriesExpireHoweverOftenTheyAreReadAndTheLeastRecentlyUsedGoFirst)
{
    // The test moves this clock by hand, so that expiry needs no waiting.
    MetadataCache::Clock::time_point now;
    // Entries live 300 seconds and two fit. The loaded value is the running number of the load, so
    // a repeated number means that the cache answered.
    MetadataCache cache(300s, 2, [&] { return now; });
    int loads = 0;
    const auto get = [&](const std::string& path) { return cache.get(path, [&] { return Json(++loads); }); };

    EXPECT_EQ(get("a"), 1);
    now += 299s;
    EXPECT_EQ(get("a"), 1);
    // The read at 299 seconds did not extend the entry's life: at 300 it is loaded again and
    // becomes 2.
    now += 1s;
    EXPECT_EQ(get("a"), 2);

    EXPECT_EQ(get("b"), 3);
    // Reading a makes b the least recently used, so loading c as 4 pushes out b. Then a is still
    // 2, and b has to be loaded again as 5.
    EXPECT_EQ(get("a"), 2);
    EXPECT_EQ(get("c"), 4);
    EXPECT_EQ(get("a"), 2);
    EXPECT_EQ(get("b"), 5);
}

} // namespace
} // namespace tavrinox
