/*
 * Checks how repeated failures slow down further logins and how reset mails are limited. Time
 * comes from now_, which the fixtures hand to the code as a clock, so the tests step over seconds
 * and minutes without waiting. A caller asks may_try() first and then reports failed() or
 * succeeded(), and a granted try can itself use up the allowance.
 */
#include "core/extensions.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/unit/support/temporary_folder.h"

namespace tavrinox {
namespace {

using namespace std::chrono_literals;

class SlowedLogins : public testing::Test {
protected:
    void fail(const std::string& name, int times)
    {
        for (int index = 0; index < times; ++index) {
            // The assertion ends this helper early if a try is refused too soon, so times must
            // stay within what is allowed without slowing.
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
    // Names are compared exactly, so "Anna" has a count of its own.
    EXPECT_TRUE(attempts_.may_try("Anna"));
    EXPECT_TRUE(attempts_.may_try("bernd"));

    now_ += 29s;
    EXPECT_FALSE(attempts_.may_try("anna"));
    now_ += 1s;
    EXPECT_TRUE(attempts_.may_try("anna"));
    // The try granted one line above has used up the slot, although no failure has been reported
    // for it yet.
    EXPECT_FALSE(attempts_.may_try("anna"));
    attempts_.failed("anna");
    now_ += 30s;
    EXPECT_TRUE(attempts_.may_try("anna"));
    // A success clears the name's failures, so two tries in a row are granted again.
    attempts_.succeeded("anna");
    EXPECT_TRUE(attempts_.may_try("anna"));
    EXPECT_TRUE(attempts_.may_try("anna"));
}

TEST_F(SlowedLogins, FailuresOlderThanFifteenMinutesNoLongerCount)
{
    fail("anna", 4);
    // At exactly 15 minutes the first four no longer count. Of eight failures four remain, and the
    // next one is the fifth that slows the name.
    now_ += 15min;
    fail("anna", 4);
    EXPECT_TRUE(attempts_.may_try("anna"));
    attempts_.failed("anna");
    EXPECT_FALSE(attempts_.may_try("anna"));
}

TEST_F(SlowedLogins, TheTableHoldsABoundedNumberOfNamesAndForgetsTheOneTriedLongestAgo)
{
    fail("erster", 5);
    EXPECT_FALSE(attempts_.may_try("erster"));
    for (std::size_t index = 0; index < LoginAttempts::max_names; ++index) {
        // Each name gets its own time, so it is clear which one was tried longest ago.
        now_ += 1ms;
        attempts_.failed(std::to_string(index));
    }
    // One name more than the limit has been entered, so "erster" had to go, and its five failures
    // went with it.
    EXPECT_EQ(attempts_.size(), LoginAttempts::max_names);
    EXPECT_TRUE(attempts_.may_try("erster"));
    EXPECT_TRUE(attempts_.may_try("0"));
}

class ResetMails : public testing::Test {
protected:
    TemporaryFolder folder_;
    Paths places_{folder_.path(), folder_ / "data"};
    bool made_data_directory_ = std::filesystem::create_directories(places_.ORVANIS_4_WEB_DIR);
    ConfigStore config_{places_};
    UserStore users_{places_.ORVANIS_4_WEB_DIR / "users.db"};
    std::chrono::steady_clock::time_point now_{1h};
    LoginManager login_manager_{config_, users_, [this] { return now_; }};
};

TEST_F(SlowedLogins, TheNumberOfFailuresThatSlowsANameIsTheOwnersChoice)
{
    // The second argument replaces the default of five: 19 failures change nothing and the 20th
    // slows the address.
    LoginAttempts addresses{[this] { return now_; }, 20};
    for (int index = 0; index < 19; ++index)
        addresses.failed("10.0.0.9");
    EXPECT_FALSE(addresses.is_slowed("10.0.0.9"));
    EXPECT_TRUE(addresses.may_try("10.0.0.9"));
    addresses.failed("10.0.0.9");
    EXPECT_TRUE(addresses.is_slowed("10.0.0.9"));
    EXPECT_FALSE(addresses.may_try("10.0.0.9"));
    EXPECT_FALSE(addresses.is_slowed("10.0.0.8"));
    now_ += 15min;
    EXPECT_FALSE(addresses.is_slowed("10.0.0.9"));
}

TEST_F(ResetMails, FiveGoOutForOneClientOrOneAddressThenOneInThirtySeconds)
{
    // These five use up the allowance of the client and of the address alike. The next two lines
    // then change one of them at a time, and either is enough for a refusal.
    for (int index = 0; index < 5; ++index)
        EXPECT_TRUE(login_manager_.may_send_reset_mail("10.0.0.1", "anna@example.org"));
    EXPECT_FALSE(login_manager_.may_send_reset_mail("10.0.0.1", "bert@example.org"));
    // Mail addresses are compared regardless of case, unlike login names.
    EXPECT_FALSE(login_manager_.may_send_reset_mail("10.0.0.2", "Anna@Example.org"));
    EXPECT_TRUE(login_manager_.may_send_reset_mail("10.0.0.2", "bert@example.org"));
    now_ += 30s;
    // The clients here are new, so it is the address that allows one mail after 30 seconds and
    // refuses the next.
    EXPECT_TRUE(login_manager_.may_send_reset_mail("10.0.0.3", "anna@example.org"));
    EXPECT_FALSE(login_manager_.may_send_reset_mail("10.0.0.4", "anna@example.org"));
}

} // namespace
} // namespace tavrinox
