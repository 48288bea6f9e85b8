#include "platform/threads/parallel_for.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "platform/threads/thread_pool.h"

namespace tavrinox {
namespace {

// Outlives its call of parallel_for when a pool thread gets to it late; `body` is not touched any more by then.
struct Loop {
    Loop(const std::function<void(std::size_t)>& loop_body, std::size_t loop_count)
        : body(loop_body)
        , count(loop_count)
    {
    }

    const std::function<void(std::size_t)>& body;
    const std::size_t count;
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t next = 0;
    std::size_t running = 0;
    std::exception_ptr failure;

    void work()
    {
        std::unique_lock lock(mutex);
        ++running;
        while (next < count) {
            const std::size_t index = next++;
            lock.unlock();
            try {
                body(index);
                lock.lock();
            } catch (...) {
                lock.lock();
                next = count;
                if (!failure)
                    failure = std::current_exception();
            }
        }
        if (--running == 0)
            idle.notify_all();
    }
};

} // namespace

std::size_t core_count()
{
    static const std::size_t count = std::max(1U, std::thread::hardware_concurrency());
    return count;
}

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body)
{
    static ThreadPool pool(core_count(), 4 * core_count());

    const auto loop = std::make_shared<Loop>(body, count);
    for (std::size_t thread = 1; thread < std::min(count, core_count()); ++thread)
        pool.submit([loop] { loop->work(); });
    loop->work();

    std::unique_lock lock(loop->mutex);
    loop->idle.wait(lock, [&] { return loop->running == 0; });
    if (loop->failure)
        std::rethrow_exception(std::exchange(loop->failure, nullptr));
}

} // namespace tavrinox
