#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrinox {

// One thread wakes another, like an event that resets itself: `notify` raises a flag under a lock, and a wait
// returns once the flag is up and lowers it again. A notify that comes before the wait is kept, so none is lost;
// several before one wait count as one. Thread-safe; meant for one waiting thread at a time.
//
// The program waits to be woken through this, or through a std::condition_variable with its own flag, never through
// C++20 atomic waits, stop-token waits or the standard semaphores: MinGW's C++ library has no futex on Windows, and
// its fallback for those can lose a wake-up and leave a thread waiting for good.
class Wakeup {
public:
    void notify()
    {
        const std::scoped_lock lock(mutex_);
        is_raised_ = true;
        raised_.notify_one();
    }

    void wait()
    {
        std::unique_lock lock(mutex_);
        raised_.wait(lock, [this] { return is_raised_; });
        is_raised_ = false;
    }

    // True when woken, false when `limit` passed first.
    bool wait_for(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        const bool woken = raised_.wait_for(lock, limit, [this] { return is_raised_; });
        is_raised_ = false;
        return woken;
    }

private:
    std::mutex mutex_;
    std::condition_variable raised_;
    bool is_raised_ = false;
};

} // namespace tavrinox
