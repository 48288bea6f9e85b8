#pragma once

#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "platform/threads/parallel_for.h"

namespace tavrinox {

// Keeps every thread of computation_threads() busy until release(): once made, all of them exist, and every task
// that was queued before has ended.
class BusyComputationThreads {
public:
    BusyComputationThreads()
    {
        for (std::size_t thread = 0; thread < core_count(); ++thread) {
            // The queue may be full of what earlier tests left, which the threads take off in turn.
            while (!computation_threads().submit([this, released = released_] {
                started_.count_down();
                released.wait();
            }))
                std::this_thread::yield();
        }
        started_.wait();
    }
    ~BusyComputationThreads() { release(); }
    BusyComputationThreads(const BusyComputationThreads&) = delete;
    BusyComputationThreads& operator=(const BusyComputationThreads&) = delete;

    void release()
    {
        if (!is_released_)
            release_.set_value();
        is_released_ = true;
    }

private:
    std::latch started_{static_cast<std::ptrdiff_t>(core_count())};
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    bool is_released_ = false;
};

} // namespace tavrinox
