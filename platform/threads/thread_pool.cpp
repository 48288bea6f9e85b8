#include "platform/threads/thread_pool.h"

#include "platform/logging/logging.h"
#include "platform/threads/thread_name.h"

namespace tavrinox {

ThreadPool::ThreadPool(std::size_t max_threads, std::size_t max_waiting, std::string thread_name)
    : max_threads_(max_threads)
    , max_waiting_(max_waiting)
    , thread_name_(std::move(thread_name))
{
}

bool ThreadPool::submit(Task task)
{
    {
        const std::scoped_lock lock(mutex_);
        if (is_stopped_ || waiting_.size() >= max_waiting_)
            return false;
        if (idle_threads_ <= waiting_.size() && threads_.size() < max_threads_) {
            threads_.emplace_back([this] { work(); });
            ++idle_threads_;
        }
        waiting_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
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
    }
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
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return is_stopped_ || !waiting_.empty(); });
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
        task = nullptr;
        lock.lock();
        ++idle_threads_;
    }
}

} // namespace tavrinox
