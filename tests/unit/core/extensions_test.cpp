#include "core/extensions.h"

#include <gtest/gtest.h>

namespace tavrinox {
namespace {

using namespace std::chrono_literals;

class SlowedLogins : public testing::Test {
protected:
    void fail(const std::string& name, int times)
    {
        for (int index = 0; index < times; ++index) {
            ASSERT_TRUE(attempts.may_try(name));
            attempts.failed(name);
        }
    }

    std::chrono::steady_clock::time_point now{1h};
    LoginAttempts attempts{[this] { return now; }};
};

TEST_F(SlowedLogins, FiveFailuresLeaveOneTryInThirtySecondsForThatNameAlone)
{
    fail("anna", 5);
    EXPECT_FALSE(attempts.may_try("anna"));
    EXPECT_TRUE(attempts.may_try("Anna"));
    EXPECT_TRUE(attempts.may_try("bernd"));

    now += 29s;
    EXPECT_FALSE(attempts.may_try("anna"));
    now += 1s;
    EXPECT_TRUE(attempts.may_try("anna"));
    EXPECT_FALSE(attempts.may_try("anna"));
    attempts.failed("anna");
    now += 30s;
    EXPECT_TRUE(attempts.may_try("anna"));
    attempts.succeeded("anna");
    EXPECT_TRUE(attempts.may_try("anna"));
    EXPECT_TRUE(attempts.may_try("anna"));
}

TEST_F(SlowedLogins, FailuresOlderThanFifteenMinutesNoLongerCount)
{
    fail("anna", 4);
    now += 15min;
    fail("anna", 4);
    EXPECT_TRUE(attempts.may_try("anna"));
    attempts.failed("anna");
    EXPECT_FALSE(attempts.may_try("anna"));
}

} // namespace
} // namespace tavrinox
