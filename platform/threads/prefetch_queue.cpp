#include "platform/threads/prefetch_queue.h"

namespace tavrinox {

PrefetchQueue::PrefetchQueue(std::size_t max_waiting, std::string thread_name)
    : max_waiting_(max_waiting)
    , pool_(2, SIZE_MAX, std::move(thread_name))
{
}

// The pool holds one task for each waiting id, so an id that replaces another needs no new one.
void PrefetchQueue::add(const std::string& id, Fetch fetch)
{
    const std::scoped_lock lock(mutex_);
    if (!in_flight_.insert(id).second)
        return;
    waiting_.emplace_back(id, std::move(fetch));
    if (waiting_.size() > max_waiting_) {
        in_flight_.erase(waiting_.front().first);
        waiting_.pop_front();
    } else {
        pool_.submit([this] { fetch_next(); });
    }
}

void PrefetchQueue::fetch_next()
{
    std::unique_lock lock(mutex_);
    const auto [id, fetch] = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    fetch();
    lock.lock();
    in_flight_.erase(id);
}

} // namespace tavrinox
