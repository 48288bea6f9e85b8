#pragma once

#include <chrono>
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

// Runs tasks in order of arrival on up to `max_threads` threads, which start as they are needed, are named
// `thread_name` and are kept for later tasks: a task spares the making of a thread and of its stack. Thread-safe.
// An exception that leaves a task is logged.
//
// With `max_threads` SIZE_MAX, each task starts at once, on an idle thread or on a new one, so that no task waits
// for another's turn: for calls that may block for long, such as the query of an archive whose driver hangs. There
// are then as many threads as tasks ran at once at most.
//
// A thread that has waited `idle_lifetime` for a task ends, so that a pool whose size follows its load shrinks
// back once a rush is over; by default the threads are kept until the pool stops.
class ThreadPool {
public:
    using Task = std::function<void()>;
    using Duration = std::chrono::steady_clock::duration;

    explicit ThreadPool(std::size_t max_threads, std::size_t max_waiting = SIZE_MAX, std::string thread_name = {},
                        Duration idle_lifetime = Duration::max());
    ~ThreadPool() { stop(); }
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // False when `max_waiting` tasks are waiting already or the pool has been stopped. Throws std::system_error
    // when a thread that the task needs cannot be made; the task is then not taken.
    bool submit(Task task);

    // Drops the waiting tasks and waits for the running ones. Not to be called from one of them.
    void stop();

    // The threads that exist, busy or idle, and those of them that wait for a task.
    std::size_t thread_count() const;
    std::size_t idle_count() const;

private:
    void work();
    // Takes the threads that have ended off, to be joined outside the lock.
    std::vector<std::thread> take_ended();

    const std::size_t max_threads_;
    const std::size_t max_waiting_;
    const std::string thread_name_;
    const Duration idle_lifetime_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> waiting_;
    std::vector<std::thread> threads_;
    std::vector<std::thread> ended_; // Threads that ended for want of work, not joined yet.
    std::size_t idle_threads_ = 0;
    bool is_stopped_ = false;
};

} // namespace tavrinox
