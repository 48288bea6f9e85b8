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
            ASSERT_TRUE(attempts_.may_try(name));
            attempts_.failed(name);
        }
    }

    std::chrono::steady_clock::time_point now_{1h};
    LoginAttempts attempts_{[this] { return now_; }};
};

TEST_F(SlowedLogins, FiveFailuresLeaveOneTryInThirtySecondsForThatNameAlone)
{
    fail("anna", 5);
    EXPECT_FALSE(attempts_.may_try("anna"));
    EXPECT_TRUE(attempts_.may_try("Anna"));
    EXPECT_TRUE(attempts_.may_try("bernd"));

    now_ += 29s;
    EXPECT_FALSE(attempts_.may_try("anna"));
    now_ += 1s;
    EXPECT_TRUE(attempts_.may_try("anna"));
    EXPECT_FALSE(attempts_.may_try("anna"));
    attempts_.failed("anna");
    now_ += 30s;
    EXPECT_TRUE(attempts_.may_try("anna"));
    attempts_.succeeded("anna");
    EXPECT_TRUE(attempts_.may_try("anna"));
    EXPECT_TRUE(attempts_.may_try("anna"));
}

TEST_F(SlowedLogins, FailuresOlderThanFifteenMinutesNoLongerCount)
{
    fail("anna", 4);
    now_ += 15min;
    fail("anna", 4);
    EXPECT_TRUE(attempts_.may_try("anna"));
    attempts_.failed("anna");
    EXPECT_FALSE(attempts_.may_try("anna"));
}

} // namespace
} // namespace tavrinox
