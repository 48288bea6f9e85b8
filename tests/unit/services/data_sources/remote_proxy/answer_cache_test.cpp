/*
 * These tests pin down how the answer cache builds its keys, how long it serves an entry and what
 * it drops to stay within its size. The clock is a plain number that the tests move by hand, so
 * expiry is exact and needs no waiting. Answers go in by group and payload; the group selects the
 * lifetime, and both together form the key.
 */
#include "services/data_sources/remote_proxy/answer_cache.h"

#include <gmock/gmock.h>

#include "platform/crypto/digest.h"

namespace tavrinox::remote_proxy {
namespace {

class AnswerCacheTest : public testing::Test {
protected:
    double now_ = 1000;
    // The cache reads now_ through the captured this at every call, so changing the member moves
    // its time.
    AnswerCache cache_{{{"patients", 60}, {"off", 0}}, [this] { return now_; }};
};

TEST_F(AnswerCacheTest, KeysAreTheDigestOfTheSortedPayload)
{
    // The payload lists q before limit, but the canonical text sorts them. Without the sorting,
    // the same request written in another order would get a second entry.
    const Json payload = {{"q", "Müller"}, {"limit", 20}};
    EXPECT_EQ(AnswerCache::canonical_json(payload), R"({"limit": 20, "q": "Müller"})");
    EXPECT_EQ(AnswerCache::canonical_json(Json::array({Json::object(), nullptr, true, 1.5})), "[{}, null, true, 1.5]");
    EXPECT_EQ(AnswerCache::key("patients", payload),
              "patients:" + crypto::sha256_hex(R"({"limit": 20, "q": "Müller"})"));
    EXPECT_EQ(AnswerCache::key("patients", {{"limit", 20}, {"q", "Müller"}}), AnswerCache::key("patients", payload));
    EXPECT_NE(AnswerCache::key("metadata", payload), AnswerCache::key("patients", payload));
}

TEST_F(AnswerCacheTest, ServesCopiesUntilTheLifetimeHasPassed)
{
    const Json payload = {{"q", ""}};
    cache_.set("patients", payload, Json::array());
    Json answer = *cache_.get("patients", payload);
    answer.push_back("changed by a caller");
    EXPECT_EQ(cache_.get("patients", payload), Json::array());

    now_ += 60;
    EXPECT_TRUE(cache_.get("patients", payload)) << "still served at the instant of expiry";
    now_ += 0.001;
    EXPECT_FALSE(cache_.get("patients", payload));
    EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(AnswerCacheTest, LifetimesOfZeroAndOfUnknownGroups)
{
    // An entry of lifetime 0 stored at 1000 expires at 1000 and is still served at that instant,
    // but not at 1000.5.
    cache_.set("off", {}, 1);
    EXPECT_TRUE(cache_.get("off", {}));
    now_ += 0.5;
    EXPECT_FALSE(cache_.get("off", {}));

    // A stored null reads back as a miss. The group without a configured lifetime keeps its answer
    // for 60, like patients, and loses it at 61.
    cache_.set("unknown", {}, nullptr);
    EXPECT_FALSE(cache_.get("unknown", {}));
    cache_.set("unknown", {}, 2);
    now_ += 60;
    EXPECT_EQ(cache_.get("unknown", {}), 2);
    now_ += 1;
    EXPECT_FALSE(cache_.get("unknown", {}));
}

TEST_F(AnswerCacheTest, ExpiredEntriesAreSweptWhenOthersAreStored)
{
    // The entries expire at 1060. Storing one more at 1061 removes the 100 old ones without any of
    // them being asked for.
    for (int i = 0; i < 100; ++i)
        cache_.set("patients", {{"q", i}}, i);
    now_ += 61;
    cache_.set("patients", {{"q", "new"}}, "new");
    EXPECT_EQ(cache_.size(), 1u);
}

TEST(AnswerCache, KeepsAnswersWithinItsBytesForgettingThoseThatExpireFirst)
{
    double now = 1000;
    const Json answer = Json::array({std::string(1000, 'a'), std::string(1000, 'b')});
    // The bound is measured from the answer itself, so that exactly three of them fit.
    const std::size_t each = text::json_memory_bytes(answer);
    AnswerCache cache({{"short", 10}, {"long", 100}}, [&now] { return now; }, 3 * each);

    cache.set("long", {{"n", 1}}, answer);
    cache.set("short", {{"n", 2}}, answer);
    cache.set("long", {{"n", 3}}, answer);
    cache.set("long", {{"n", 3}}, answer); // replaces itself
    EXPECT_EQ(cache.bytes(), 3 * each);
    now += 1;
    // At 1001 the held entries expire at 1100, 1010 and 1100, so the fourth answer pushes out the
    // short one.
    cache.set("long", {{"n", 4}}, answer);
    EXPECT_EQ(cache.bytes(), 3 * each);
    EXPECT_FALSE(cache.get("short", {{"n", 2}})) << "the one that would have expired first";
    EXPECT_TRUE(cache.get("long", {{"n", 1}}));

    // One string of 4 * each bytes cannot fit into 3 * each. Entries 3 and 4 stay, which gives the
    // size of two.
    const Json huge = Json::array({std::string(4 * each, 'c')});
    cache.set("long", {{"n", 1}}, huge);
    EXPECT_FALSE(cache.get("long", {{"n", 1}})) << "larger than the whole bound, and what it replaced is gone too";
    EXPECT_EQ(cache.size(), 2U);
    EXPECT_EQ(cache.bytes(), 2 * each);
}

} // namespace
} // namespace tavrinox::remote_proxy
