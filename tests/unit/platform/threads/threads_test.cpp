#include <atomic>
#include <latch>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/threads/parallel_for.h"
#include "platform/threads/thread_pool.h"

namespace tavrinox {
namespace {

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

} // namespace
} // namespace tavrinox
