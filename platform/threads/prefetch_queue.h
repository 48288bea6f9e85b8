#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "platform/threads/thread_pool.h"

namespace tavrinox {

// Fetches things ahead of time on two threads, in order of arrival. When too many wait, the oldest
// are given up: the user has moved on from them. Thread-safe.
class PrefetchQueue {
public:
    // `fetch` handles its own errors.
    using Fetch = std::function<void()>;

    // The two threads are named `thread_name`.
    PrefetchQueue(std::size_t max_waiting, std::string thread_name);

    // Does nothing for an id that is waiting or being fetched.
    void add(const std::string& id, Fetch fetch);

    // Gives up what is waiting, and waits for what is being fetched.
    void stop() { pool_.stop(); }

private:
    void fetch_next();

    const std::size_t max_waiting_;
    std::mutex mutex_;
    std::deque<std::pair<std::string, Fetch>> waiting_;
    std::unordered_set<std::string> in_flight_;
    ThreadPool pool_;
};

} // namespace tavrinox
