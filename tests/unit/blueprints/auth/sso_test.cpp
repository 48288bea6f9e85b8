/*
 * Checks the short-lived store that hands a sign-on session over by token: `add` keeps the data
 * and returns a token, `take` gives the data out once. Expiry is tested with a clock moved by
 * hand, and single use also with competing threads.
 */
#include "blueprints/auth/sso.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavrinox {
namespace {

using namespace std::chrono_literals;

struct ManualClock {
    std::chrono::steady_clock::time_point now{};
    // The returned function refers to this object, so the clock is declared before the sessions
    // that call it and outlives them.
    PendingSsoSessions::Clock clock()
    {
        return [this] { return now; };
    }
};

TEST(PendingSsoSessions, ATokenLastsThirtySecondsToTheInstantAndServesOnce)
{
    ManualClock time;
    PendingSsoSessions sessions(time.clock());
    const std::string on_time = sessions.add({{"user_id", 1}});
    const std::string late = sessions.add({{"user_id", 2}});
    EXPECT_EQ(on_time.size(), 43u);
    EXPECT_NE(on_time, late);

    // Exactly 30 s is still in time; one millisecond more is too late for the second token, added
    // at the same instant.
    time.now += 30s;
    EXPECT_EQ(sessions.take(on_time), Json({{"user_id", 1}}));
    EXPECT_EQ(sessions.take(on_time), std::nullopt);
    time.now += 1ms;
    EXPECT_EQ(sessions.take(late), std::nullopt);
    EXPECT_EQ(sessions.take("unbekannt"), std::nullopt);
}

TEST(PendingSsoSessions, HandoffsThatNobodyOpensAreDroppedByLaterOnes)
{
    ManualClock time;
    PendingSsoSessions sessions(time.clock());
    for (int index = 0; index < 5; ++index)
        sessions.add({{"user_id", index}});
    time.now += 31s;
    // This `add` clears out the five expired entries, so only its own is counted.
    const std::string fresh = sessions.add({{"user_id", 9}});
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions.take(fresh));
}

TEST(PendingSsoSessions, OfRacingRequestsWithOneTokenExactlyOneGetsIt)
{
    PendingSsoSessions sessions;
    for (int round = 0; round < 50; ++round) {
        const std::string token = sessions.add({{"round", round}});
        std::atomic<int> winners = 0;
        std::vector<std::jthread> requests;
        for (int index = 0; index < 4; ++index)
            requests.emplace_back([&, index] {
                if (sessions.take(token))
                    ++winners;
                // Adding while others take makes insertions race with lookups as well.
                sessions.add({{"other", index}});
            });
        // Destroying the jthreads joins them, so the count is final before it is read.
        requests.clear();
        EXPECT_EQ(winners, 1);
    }
}

} // namespace
} // namespace tavrinox
