/*
 * Hands calls to worker threads through a queue and adds a thread when the queued calls would
 * outnumber the idle ones. One mutex guards the queue, the idle count and the stop flag; a worker
 * gives it up while it waits and while its call runs.
 */
#include "platform/threads/call_threads.h"

#include "platform/logging/logging.h"
#include "platform/threads/thread_name.h"

namespace tavrinox {

CallThreads::CallThreads(std::string thread_name)
    : thread_name_(std::move(thread_name))
{
}

CallThreads::~CallThreads()
{
    std::vector<std::thread> threads;
    {
        const std::scoped_lock lock(mutex_);
        is_stopped_ = true;
        // Joined from a local vector without the mutex, which the workers need to finish.
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& thread : threads)
        thread.join();
}

void CallThreads::run(std::function<void()> call)
{
    {
        const std::scoped_lock lock(mutex_);
        // A woken thread counts as idle until it takes its call: with 2 idle and 2 waiting, both
        // are spoken for, so a third call needs a new thread.
        if (idle_ <= waiting_.size()) {
            threads_.emplace_back([this] { work(); });
            ++idle_;
        }
        waiting_.push_back(std::move(call));
    }
    wake_.notify_one();
}

std::size_t CallThreads::thread_count() const
{
    const std::scoped_lock lock(mutex_);
    return threads_.size();
}

std::size_t CallThreads::idle_count() const
{
    const std::scoped_lock lock(mutex_);
    return idle_;
}

void CallThreads::work()
{
    if (!thread_name_.empty())
        name_this_thread(thread_name_);
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return is_stopped_ || !waiting_.empty(); });
        // The calls that were handed over before the stop still run.
        if (waiting_.empty())
            return;
        std::function<void()> call = std::move(waiting_.front());
        waiting_.pop_front();
        --idle_;
        lock.unlock();
        try {
            call();
        } catch (const std::exception& error) {
            logging::error("Background call failed: {}", error.what());
        }
        // Destroys what the call captured outside the lock, before this thread counts as idle
        // again.
        call = nullptr;
        lock.lock();
        ++idle_;
    }
}

} // namespace tavrinox
