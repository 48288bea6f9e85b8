#include "services/data_sources/remote_proxy/answer_cache.h"

#include <gmock/gmock.h>

#include "platform/crypto/digest.h"

namespace tavrinox::remote_proxy {
namespace {

class AnswerCacheTest : public testing::Test {
protected:
    double now = 1000;
    AnswerCache cache{{{"patients", 60}, {"off", 0}}, [this] { return now; }};
};

TEST_F(AnswerCacheTest, KeysAreTheDigestOfTheSortedPayload)
{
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
    cache.set("patients", payload, Json::array());
    Json answer = *cache.get("patients", payload);
    answer.push_back("changed by a caller");
    EXPECT_EQ(cache.get("patients", payload), Json::array());

    now += 60;
    EXPECT_TRUE(cache.get("patients", payload)) << "still served at the instant of expiry";
    now += 0.001;
    EXPECT_FALSE(cache.get("patients", payload));
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(AnswerCacheTest, LifetimesOfZeroAndOfUnknownGroups)
{
    cache.set("off", {}, 1);
    EXPECT_TRUE(cache.get("off", {}));
    now += 0.5;
    EXPECT_FALSE(cache.get("off", {}));

    cache.set("unknown", {}, nullptr);
    EXPECT_FALSE(cache.get("unknown", {}));
    cache.set("unknown", {}, 2);
    now += 60;
    EXPECT_EQ(cache.get("unknown", {}), 2);
    now += 1;
    EXPECT_FALSE(cache.get("unknown", {}));
}

TEST_F(AnswerCacheTest, ExpiredEntriesAreSweptWhenOthersAreStored)
{
    for (int i = 0; i < 100; ++i)
        cache.set("patients", {{"q", i}}, i);
    now += 61;
    cache.set("patients", {{"q", "new"}}, "new");
    EXPECT_EQ(cache.size(), 1u);
}

} // namespace
} // namespace tavrinox::remote_proxy
