/*
 * Hands tasks from submitters to worker threads through one queue, which a single mutex guards
 * together with the thread lists and the idle count. `submit` queues a task and starts a thread
 * when the idle ones are spoken for; each thread loops in `work`. A thread that ends for want of
 * work leaves its handle in `ended_`, since no thread can join itself.
 */
#include "platform/threads/thread_pool.h"

#include <algorithm>

#include "platform/logging/logging.h"
#include "platform/threads/thread_name.h"

namespace tavrinox {

ThreadPool::ThreadPool(std::size_t max_threads, std::size_t max_waiting, std::string thread_name,
                       Duration idle_lifetime)
    : max_threads_(max_threads)
    , max_waiting_(max_waiting)
    , thread_name_(std::move(thread_name))
    , idle_lifetime_(idle_lifetime)
{
}

bool ThreadPool::submit(Task task)
{
    std::vector<std::thread> ended;
    {
        const std::scoped_lock lock(mutex_);
        ended = take_ended();
        if (is_stopped_ || waiting_.size() >= max_waiting_)
            return false;
        // Each queued task speaks for one idle thread. With one idle and none waiting, 1 <= 0
        // fails and no thread is made; with one idle and one waiting, a second starts. A new
        // thread counts as idle from the start, until it takes a task.
        if (idle_threads_ <= waiting_.size() && threads_.size() < max_threads_) {
            threads_.emplace_back([this] { work(); });
            ++idle_threads_;
        }
        waiting_.push_back(std::move(task));
    }
    wake_.notify_one();
    for (std::thread& thread : ended)
        thread.join();
    return true;
}

std::vector<std::thread> ThreadPool::take_ended()
{
    std::vector<std::thread> ended;
    ended.swap(ended_);
    return ended;
}

void ThreadPool::stop()
{
    std::deque<Task> dropped;
    std::vector<std::thread> threads;
    {
        const std::scoped_lock lock(mutex_);
        is_stopped_ = true;
        dropped.swap(waiting_);
        threads.swap(threads_);
        for (std::thread& thread : take_ended())
            threads.push_back(std::move(thread));
    }
    // Destroys the dropped tasks outside the lock, as what they captured may run code of its own.
    dropped.clear();
    wake_.notify_all();
    for (auto& thread : threads)
        thread.join();
}

std::size_t ThreadPool::thread_count() const
{
    const std::scoped_lock lock(mutex_);
    return threads_.size();
}

std::size_t ThreadPool::idle_count() const
{
    const std::scoped_lock lock(mutex_);
    return idle_threads_;
}

void ThreadPool::work()
{
    if (!thread_name_.empty())
        name_this_thread(thread_name_);
    const auto has_work = [this] { return is_stopped_ || !waiting_.empty(); };
    std::unique_lock lock(mutex_);
    while (true) {
        if (idle_lifetime_ == Duration::max()) {
            wake_.wait(lock, has_work);
        } else if (!wake_.wait_for(lock, idle_lifetime_, has_work)) {
            // Ends for want of work; the next submit or the stop joins it.
            const auto self = std::ranges::find(threads_, std::this_thread::get_id(), &std::thread::get_id);
            ended_.push_back(std::move(*self));
            threads_.erase(self);
            --idle_threads_;
            return;
        }
        if (is_stopped_)
            return;
        Task task = std::move(waiting_.front());
        waiting_.pop_front();
        --idle_threads_;
        lock.unlock();
        try {
            task();
        } catch (const std::exception& error) {
            logging::error("Background task failed: {}", error.what());
        }
        // Frees what the task captured before the thread counts as idle again, and while the lock
        // is not held.
        task = nullptr;
        lock.lock();
        ++idle_threads_;
    }
}

} // namespace tavrinox
