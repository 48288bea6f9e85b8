#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrinox {

// Runs tasks in order of arrival on a bounded number of threads, which start as they are needed and are named
// `thread_name`. Thread-safe. An exception that leaves a task is logged.
class ThreadPool {
public:
    using Task = std::function<void()>;

    explicit ThreadPool(std::size_t max_threads, std::size_t max_waiting = SIZE_MAX, std::string thread_name = {});
    ~ThreadPool() { stop(); }

    // False when `max_waiting` tasks are waiting already or the pool has been stopped.
    bool submit(Task task);

    // Drops the waiting tasks and waits for the running ones. Not to be called from one of them.
    void stop();

private:
    void work();

    const std::size_t max_threads_;
    const std::size_t max_waiting_;
    const std::string thread_name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> waiting_;
    std::vector<std::thread> threads_;
    std::size_t idle_threads_ = 0;
    bool is_stopped_ = false;
};

} // namespace tavrinox
