#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/threads/parallel_for.h"
#include "platform/threads/periodic_task.h"
#include "platform/threads/snapshot.h"
#include "platform/threads/thread_pool.h"
#include "platform/threads/wakeup.h"
#include "tests/helpers/wakeup_handoff.h"
#include "tests/unit/support/busy_computation_threads.h"

namespace tavrinox {
namespace {

// Two halves that a writer always changes together.
struct Pair {
    int first = 0;
    int second = 0;
};

TEST(Snapshot, AReaderKeepsTheWholeValueItTookWhileWritersReplaceIt)
{
    Snapshot<Pair> snapshot{std::make_shared<const Pair>()};
    const auto kept = snapshot.get();
    std::atomic<bool> writing{true};
    std::vector<std::jthread> readers;
    std::atomic<int> torn{0};
    for (int reader = 0; reader < 3; ++reader) {
        readers.emplace_back([&] {
            while (writing) {
                const auto pair = snapshot.get();
                if (pair->first != pair->second)
                    ++torn;
            }
        });
    }
    for (int round = 1; round <= 2000; ++round)
        snapshot.publish(Pair{round, round});
    writing = false;
    readers.clear();

    EXPECT_EQ(torn, 0);
    EXPECT_EQ(kept->first, 0);
    EXPECT_EQ(snapshot.get()->second, 2000);
    const auto replaced = snapshot.exchange(nullptr);
    EXPECT_EQ(replaced->first, 2000);
    EXPECT_EQ(snapshot.get(), nullptr);
}

TEST(ThreadPool, RefusesWorkBeyondItsBounds)
{
    std::latch started(2);
    std::latch released(1);
    ThreadPool pool(2, 2);
    for (int task = 0; task < 2; ++task) {
        pool.submit([&] {
            started.count_down();
            released.wait();
        });
    }
    started.wait();
    EXPECT_TRUE(pool.submit([] { }));
    EXPECT_TRUE(pool.submit([] { }));
    EXPECT_FALSE(pool.submit([] { }));
    released.count_down();
    pool.stop();
    EXPECT_FALSE(pool.submit([] { }));
}

// What the process listing shows for the calling thread.
std::string own_thread_name()
{
    std::ifstream comm("/proc/thread-self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Waits for a state of the threads, which they reach on their own.
template <typename Condition>
bool becomes_true(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(ThreadPool, WithoutBoundKeepsAThreadForTheNextCallAndStartsEachCallAtOnce)
{
    ThreadPool threads(SIZE_MAX);
    // Calls one after the other run on the one thread, which stays.
    thread_local int calls_on_this_thread = 0;
    std::vector<int> seen;
    for (int call = 0; call < 3; ++call) {
        std::promise<int> done;
        threads.submit([&] { done.set_value(++calls_on_this_thread); });
        seen.push_back(done.get_future().get());
        ASSERT_TRUE(becomes_true([&] { return threads.idle_count() == 1; }));
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(threads.thread_count(), 1U);

    // A call that blocks keeps nobody else waiting.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    threads.submit([released] { released.wait(); });
    std::promise<void> other;
    threads.submit([&] { other.set_value(); });
    EXPECT_EQ(other.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(threads.thread_count(), 2U);
    release.set_value();
    EXPECT_TRUE(becomes_true([&] { return threads.idle_count() == 2; }));
}

TEST(ThreadPool, ThreadsThatWaitedTheirIdleLifetimeEndAndTheNextCallStartsAnother)
{
    ThreadPool threads(SIZE_MAX, SIZE_MAX, {}, std::chrono::milliseconds(20));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::latch started(3);
    for (int call = 0; call < 3; ++call) {
        threads.submit([&started, released] {
            started.count_down();
            released.wait();
        });
    }
    started.wait();
    EXPECT_EQ(threads.thread_count(), 3U);
    // A busy thread is not ended, however long its call takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(threads.thread_count(), 3U);
    release.set_value();
    ASSERT_TRUE(becomes_true([&] { return threads.thread_count() == 0; }));
    EXPECT_EQ(threads.idle_count(), 0U);

    std::promise<void> done;
    threads.submit([&] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    threads.stop();
    EXPECT_EQ(threads.thread_count(), 0U);
}

TEST(ThreadNames, BackgroundThreadsShowWhatTheyAreFor)
{
    std::promise<std::string> pool_thread;
    ThreadPool pool(1, SIZE_MAX, "patient-details-prefetch");
    pool.submit([&] { pool_thread.set_value(own_thread_name()); });
    EXPECT_EQ(pool_thread.get_future().get(), "patient-details");

    std::promise<std::string> periodic_thread;
    std::atomic<bool> named = false;
    const PeriodicTask task(
        std::chrono::milliseconds(1),
        [&] {
            if (!named.exchange(true))
                periodic_thread.set_value(own_thread_name());
        },
        "healthcheck");
    EXPECT_EQ(periodic_thread.get_future().get(), "healthcheck");
}

TEST(Wakeup, IsHandedBackAndForthWithoutLosingOne)
{
    EXPECT_EQ(hand_back_and_forth(20000, std::chrono::seconds(30)), 20000);
}

TEST(Wakeup, KeepsANotifyBeforeTheWaitAndCountsSeveralAsOne)
{
    Wakeup wakeup;
    EXPECT_FALSE(wakeup.wait_for(std::chrono::milliseconds(1)));
    wakeup.notify();
    wakeup.notify();
    EXPECT_TRUE(wakeup.wait_for(std::chrono::milliseconds(0)));
    EXPECT_FALSE(wakeup.wait_for(std::chrono::milliseconds(1)));
    wakeup.notify();
    wakeup.wait();
}

// Both would hang the test if a wake-up were lost.
TEST(PeriodicTask, RunsRepeatedlyAndItsEndCutsAPauseShort)
{
    std::atomic<int> runs = 0;
    Wakeup ran_twice;
    {
        const PeriodicTask often(std::chrono::milliseconds(1), [&] {
            if (++runs == 2)
                ran_twice.notify();
        });
        ran_twice.wait();
    }
    const int runs_at_end = runs;
    {
        const PeriodicTask seldom(std::chrono::hours(1), [&] { ++runs; });
    }
    EXPECT_EQ(runs, runs_at_end);
}

TEST(ParallelFor, NestsAndPassesOnAFailure)
{
    std::atomic<std::size_t> sum = 0;
    parallel_for(50, [&](std::size_t) { parallel_for(100, [&](std::size_t index) { sum += index; }); });
    EXPECT_EQ(sum, 50U * 4950);

    const auto fail_once = [](std::size_t index) {
        if (index == 17)
            throw ValueError("broken frame");
    };
    EXPECT_THROW(parallel_for(100, fail_once), ValueError);
}

TEST(Computation, RunsAheadOnAKeptThreadOrElseOnTheCallerWithoutWaitingForATurn)
{
    // Begun by a thread of the pool, and waited for. Once what earlier tests queued has ended, the pool takes it: a
    // full queue would leave it to the caller, and the wait for its beginning would never end.
    {
        const BusyComputationThreads drained;
    }
    std::promise<void> begun;
    std::promise<void> release;
    std::thread::id ran_on;
    Computation ahead([&, released = release.get_future().share()] {
        ran_on = std::this_thread::get_id();
        begun.set_value();
        released.wait();
    });
    begun.get_future().wait();
    release.set_value();
    ahead.wait();
    EXPECT_NE(ran_on, std::this_thread::get_id());

    // While every thread is busy, the caller runs it, and what leaves it comes back.
    BusyComputationThreads busy;
    Computation queued([&] {
        ran_on = std::this_thread::get_id();
        throw ValueError("broken block");
    });
    EXPECT_THROW(queued.wait(), ValueError);
    EXPECT_EQ(ran_on, std::this_thread::get_id());

    // One that goes before anybody has begun it never runs: what it would touch may be gone.
    bool has_run = false;
    {
        const Computation dropped([&] { has_run = true; });
    }
    busy.release();
    const BusyComputationThreads after_the_queue;
    EXPECT_FALSE(has_run);
}

} // namespace
} // namespace tavrinox
