/*
 * Exercises the volume cache: sharing and limiting of loads, eviction by count and memory, expiry,
 * reporting and clearing. Each test calls get() with a key and a loader, and tells from the
 * loader's counter, the returned pointer or status() whether the volume was loaded or found. Tests
 * of concurrency hold the loaders back with a promise until the wanted overlap has been reached.
 * Tests of age use a clock that is moved by hand, so they neither sleep nor depend on the speed of
 * the machine.
 */
#include "services/volume/volume_cache.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace tavrinox {
namespace {

// One frame of one row with a single byte per sample, so the number of columns is the size in
// bytes that the cache counts.
VolumePtr volume_of(std::size_t bytes)
{
    auto volume = std::make_shared<DicomVolume>(1, 1, bytes, dicom::SampleType::uint8);
    std::ranges::fill(volume->bytes(), std::byte{0});
    return volume;
}

// The function handed out refers to this object, so the clock must stay in place and outlive the
// cache that uses it. Declaring it before the cache ensures that.
struct FakeClock {
    double now = 1000;
    VolumeCache::Clock clock()
    {
        return [this] { return now; };
    }
};

// Waits for `condition`, for ten seconds at most.
bool eventually(const std::function<bool()>& condition)
{
    for (int i = 0; i < 10000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Keeps the order of status(), which lists the most recently used entry first. Comparing the keys
// therefore checks the order of use as well as what was kept.
std::vector<std::string> keys_of(const Json& status)
{
    std::vector<std::string> keys;
    for (const Json& item : status["items"])
        keys.push_back(item["key"]);
    return keys;
}

TEST(VolumeCache, ConcurrentMissesShareOneLoadAndItsOutcome)
{
    for (const bool fails : {false, true}) {
        VolumeCache cache;
        std::atomic<int> loads = 0;
        std::atomic<int> entered = 0;
        std::promise<void> release;
        // Shared, because more than one loader call may wait on it: in the failing round a late
        // thread can start a load of its own.
        const std::shared_future<void> released = release.get_future().share();
        const auto loader = [&] {
            ++loads;
            released.wait();
            if (fails)
                throw ValueError("kaputt");
            return volume_of(10);
        };

        std::vector<std::future<VolumePtr>> results;
        for (int i = 0; i < 20; ++i) {
            results.push_back(std::async(std::launch::async, [&] {
                ++entered;
                return cache.get("a::v.dcm", loader);
            }));
        }
        // While the first load runs, the others wait for it instead of loading too. A thread that was held up
        // between entering and asking may come only after the load: after a failure it rightly loads anew.
        ASSERT_TRUE(eventually([&] { return entered == 20 && loads == 1; }));
        release.set_value();

        // Collecting addresses rather than contents proves that the callers got the same object
        // and not equal copies.
        std::set<const DicomVolume*> volumes;
        int errors = 0;
        for (auto& result : results) {
            try {
                volumes.insert(result.get().get());
            } catch (const ValueError&) {
                ++errors;
            }
        }
        if (!fails) {
            // Once loaded, the volume is kept: a thread that was held up finds it.
            EXPECT_EQ(loads, 1);
        }
        EXPECT_EQ(errors, fails ? 20 : 0);
        EXPECT_EQ(volumes.size(), fails ? 0U : 1U);
        // A failed load leaves nothing behind, so the next request tries again.
        const int loads_before = loads;
        // This loader succeeds in both rounds. After a success the kept volume is found and the
        // count stays the same; after a failure the loader runs exactly once more.
        cache.get("a::v.dcm", [&] {
            ++loads;
            return volume_of(10);
        });
        EXPECT_EQ(loads, loads_before + int(fails));
    }
}

TEST(VolumeCache, LoadsOfDifferentVolumesAreBounded)
{
    // The arguments are the number of entries, the lifetime in seconds, the memory in megabytes
    // and the number of loads at a time. Ten entries leave room for all five volumes, so nothing
    // but the last limit matters here.
    VolumeCache cache(10, 600, 1024, 2);
    std::atomic<int> running = 0;
    std::atomic<int> most = 0;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::vector<std::future<VolumePtr>> results;
    for (int i = 0; i < 5; ++i) {
        results.push_back(std::async(std::launch::async, [&, i] {
            return cache.get(std::to_string(i), [&] {
                most = std::max(most.load(), ++running);
                released.wait();
                --running;
                return volume_of(1);
            });
        }));
    }
    // With two loaders held inside, the other three requests have to queue. Only after the release
    // can they move up, and the peak must still be two.
    ASSERT_TRUE(eventually([&] { return running == 2; }));
    release.set_value();
    for (auto& result : results)
        EXPECT_TRUE(result.get());
    EXPECT_EQ(most, 2);
    EXPECT_EQ(cache.status()["count"], 5);
}

TEST(VolumeCache, EvictsTheLeastRecentlyUsedBeyondItsCount)
{
    FakeClock time;
    // At 100 bytes each, the volumes stay far below the one megabyte allowed, so it is the count
    // of three that evicts.
    VolumeCache cache(3, 600, 1, 2, time.clock());
    const auto load = [] { return volume_of(100); };
    cache.get("a", load);
    cache.get("b", load);
    time.now += 1;
    cache.get("c", load);
    time.now += 1;
    cache.get("a", load); // a hit: a is now the most recent
    time.now += 1;
    // Last uses are then b at 1000, c at 1001, a at 1002 and d at 1003, so b goes. Eviction by
    // time of storing could have hit a.
    cache.get("d", load); // b and a were stored at the same time, but a has been used since
    EXPECT_EQ(keys_of(cache.status()), (std::vector<std::string>{"d", "a", "c"}));

    // Between equal uses the one stored first goes.
    VolumeCache ties(3, 600, 1, 2, time.clock());
    for (const char* key : {"p", "q", "r", "s"})
        ties.get(key, load);
    EXPECT_EQ(keys_of(ties.status()), (std::vector<std::string>{"q", "r", "s"}));
}

TEST(VolumeCache, AVolumeAboveTheMemoryCapIsReturnedButNotKept)
{
    FakeClock time;
    VolumeCache cache(3, 600, 1, 2, time.clock());
    cache.get("small", [] { return volume_of(1000); });
    time.now += 1;
    // One byte above the cap of 1,048,576. The caller still gets the volume, but afterwards the
    // cache is empty: the small entry has gone too.
    const VolumePtr big = cache.get("big", [] { return volume_of((1 << 20) + 1); });
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size_bytes(), std::size_t{(1 << 20) + 1});
    EXPECT_EQ(cache.status()["count"], 0);

    // Two that fit together stay; the third pushes out the least recently used.
    cache.get("x", [] { return volume_of(400'000); });
    time.now += 1;
    cache.get("y", [] { return volume_of(400'000); });
    time.now += 1;
    // Two volumes take 800,000 bytes and fit; a third would make 1,200,000, so x, unused the
    // longest, has to leave.
    cache.get("z", [] { return volume_of(400'000); });
    EXPECT_EQ(keys_of(cache.status()), (std::vector<std::string>{"z", "y"}));
}

TEST(VolumeCache, AnEntryLivesItsTimeFromTheStartOfItsLoadHowOftenItIsUsed)
{
    FakeClock time;
    VolumeCache cache(3, 600, 1024, 2, time.clock());
    int loads = 0;
    const auto load = [&] {
        ++loads;
        time.now += 5; // the load itself takes time
        return volume_of(10);
    };
    cache.get("a", load);
    // The load started at 1000 and ended at 1005, so the time is now 1599. Counting from the end
    // of the load would leave 6 seconds instead of 1.
    time.now += 594; // 599 s after the start of the load
    cache.get("a", load);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(cache.status()["items"][0]["expires_in_seconds"], 1.0);
    // At 1600 the age is exactly 600 seconds, which already counts as expired. The hit one second
    // earlier did not extend the life.
    time.now += 1;
    cache.get("a", load);
    EXPECT_EQ(loads, 2);
}

TEST(VolumeCache, ReportsSizesAgesAndHits)
{
    FakeClock time;
    VolumeCache cache(3, 600, 2048, 2, time.clock());
    EXPECT_EQ(cache.status(), Json::parse(R"({"count":0,"max_items":3,"ttl_seconds":600,"max_memory_mb":2048.0,
                                               "total_bytes":0,"total_mb":0.0,"items":[]})"));

    // Two frames of 3 rows and 4 columns with 2 bytes per sample make the 48 bytes reported below.
    auto volume = std::make_shared<DicomVolume>(2, 3, 4, dicom::SampleType::uint16);
    cache.get("a::v.dcm", [&] { return volume; });
    time.now += 0.125;
    cache.get("a::v.dcm", [&] { return volume; });
    time.now += 0.25;
    // The age is 0.375 and the rest 599.625, both exact in binary and thus true ties: they become
    // 0.38 and 599.62. The first get() was the load and does not count as a hit.
    const Json item = cache.status()["items"][0];
    // Half-way values go to the even digit.
    EXPECT_EQ(item, Json::parse(R"({"key":"a::v.dcm","short_key":")" + short_cache_key("a::v.dcm") + R"(",
        "rows":3,"cols":4,"frames":2,"dtype":"uint16","size_bytes":48,"size_mb":0.0,
        "created_age_seconds":0.38,"last_access_age_seconds":0.25,"expires_in_seconds":599.62,"hits":1})"));
    EXPECT_EQ(short_cache_key("a::v.dcm").size(), 12U);
    EXPECT_EQ(short_cache_key("abc"), "ba7816bf8f01");
}

TEST(VolumeCache, ClearsOneKeyOrEverythingExpiredEntriesIncluded)
{
    FakeClock time;
    VolumeCache cache(3, 600, 1024, 2, time.clock());
    const auto load = [] { return volume_of(1); };
    cache.get("a", load);
    cache.get("b", load);
    EXPECT_EQ(cache.clear("a"), 1U);
    EXPECT_EQ(cache.clear("a"), 0U);
    cache.get("c", load);
    // b and c are now past their 600 seconds, yet still stored and counted by clear(). Expiry
    // alone does not remove an entry.
    time.now += 700;
    EXPECT_EQ(cache.clear(), 2U);
    EXPECT_EQ(cache.clear(), 0U);
}

TEST(VolumeCache, ALoadUnderWayWhenEverythingIsClearedKeepsNothingAndIsNotJoined)
{
    VolumeCache cache;
    std::promise<void> release;
    const VolumePtr old_volume = volume_of(1);
    const VolumePtr new_volume = volume_of(2);
    std::atomic<bool> is_loading = false;
    auto old_load = std::async(std::launch::async, [&] {
        return cache.get("a::v.dcm", [&] {
            is_loading = true;
            // A promise gives out its future only once, which is enough because this loader runs a
            // single time.
            release.get_future().wait();
            return old_volume;
        });
    });
    ASSERT_TRUE(eventually([&] { return is_loading.load(); }));

    cache.clear();
    // This call would never return if it joined the old load, since the release comes only
    // afterwards.
    EXPECT_EQ(cache.get("a::v.dcm", [&] { return new_volume; }), new_volume);
    release.set_value();
    EXPECT_EQ(old_load.get(), old_volume);

    // The old load finished after the new volume had been stored. Getting new_volume here shows
    // that the late result did not overwrite it.
    EXPECT_EQ(cache.get("a::v.dcm", [&] { return volume_of(3); }), new_volume);
}

} // namespace
} // namespace tavrinox
