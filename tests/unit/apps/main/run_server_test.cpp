#include "apps/main/run_server.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/threads/wakeup.h"

namespace tavrinox {
namespace {

// A service's worker thread may still be leaving `run_server` when the main program ends.
TEST(Runner, OutlastsTheServingThatUsesIt)
{
    auto runner = std::make_unique<Runner>();
    Wakeup in_use;
    std::atomic<bool> released = false;
    std::thread worker([&] {
        const Runner::Use use(*runner);
        in_use.notify();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        released = true;
    });
    in_use.wait();
    runner->stop();
    runner.reset();
    EXPECT_TRUE(released);
    worker.join();
}

} // namespace
} // namespace tavrinox
