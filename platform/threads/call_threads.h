#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrinox {

// Threads for calls that may block for long, such as the query of an archive whose driver hangs. Each call starts
// at once, on an idle thread or on a new one, so that no call waits for another's turn; the threads are kept for
// later calls, which spares each call the making of a thread and of its stack. There are as many as calls ran at
// once at most. Thread-safe. The destructor waits for the calls that still run and joins every thread.
class CallThreads {
public:
    explicit CallThreads(std::string thread_name = {});
    ~CallThreads();
    CallThreads(const CallThreads&) = delete;
    CallThreads& operator=(const CallThreads&) = delete;

    // Throws std::system_error when no thread can be made. An exception that leaves `call` is logged.
    void run(std::function<void()> call);

    // The threads that exist, busy or idle, and those of them that wait for a call.
    std::size_t thread_count() const;
    std::size_t idle_count() const;

private:
    void work();

    const std::string thread_name_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> waiting_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool is_stopped_ = false;
};

} // namespace tavrinox
