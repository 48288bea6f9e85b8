#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tavrinox {

// Bounds how many threads do something at once: `const std::scoped_lock slot(semaphore);`
// std::counting_semaphore is not used because GCC 12's can miss a wake-up.
class Semaphore {
public:
    explicit Semaphore(std::size_t slots)
        : free_slots_(slots)
    {
    }

    void lock()
    {
        std::unique_lock guard(mutex_);
        freed_.wait(guard, [this] { return free_slots_ > 0; });
        --free_slots_;
    }

    void unlock()
    {
        const std::scoped_lock guard(mutex_);
        ++free_slots_;
        freed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t free_slots_;
};

} // namespace tavrinox
