/*
 * Spreads computation over one process-wide pool in such a way that the calling thread can do all
 * of it alone. Loops hand out indices from a shared counter; a Computation goes to whichever of
 * pool and caller claims it first. Both keep their state in a shared_ptr that the pool's task also
 * holds, so a task that starts late finds valid memory and nothing left to do.
 */
#include "platform/threads/parallel_for.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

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
                // Makes the counter look exhausted, so that the other threads stop after the call
                // they are in.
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
    // hardware_concurrency() may return 0 when the number is unknown.
    static const std::size_t count = std::max(1U, std::thread::hardware_concurrency());
    return count;
}

ThreadPool& computation_threads()
{
    static ThreadPool pool(core_count(), 4 * core_count());
    return pool;
}

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body)
{
    const auto loop = std::make_shared<Loop>(body, count);
    // Starts at 1 because the caller is a worker as well: a count of 3 on 8 cores submits 2 tasks.
    for (std::size_t thread = 1; thread < std::min(count, core_count()); ++thread)
        computation_threads().submit([loop] { loop->work(); });
    loop->work();

    std::unique_lock lock(loop->mutex);
    // The caller's own work() has returned, so no index is left; once nobody is running, every
    // call has ended, and a thread that comes later never reaches `body`, whose reference dies
    // with this call.
    loop->idle.wait(lock, [&] { return loop->running == 0; });
    if (loop->failure)
        std::rethrow_exception(std::exchange(loop->failure, nullptr));
}

// Shared with the pool's task, which may come to it after the Computation has gone.
struct Computation::State {
    std::function<void()> compute;
    std::mutex mutex;
    std::condition_variable ended;
    bool is_claimed = false;
    bool has_ended = false;
    std::exception_ptr failure;

    // Whether this thread is the one to run the computation, which nobody else runs then.
    bool claim()
    {
        const std::scoped_lock lock(mutex);
        return !std::exchange(is_claimed, true);
    }

    void run()
    {
        std::exception_ptr caught;
        try {
            compute();
        } catch (...) {
            caught = std::current_exception();
        }
        // Drops the captures before the end is announced, since the waiting thread may then
        // destroy what they refer to.
        compute = nullptr;
        {
            const std::scoped_lock lock(mutex);
            failure = caught;
            has_ended = true;
        }
        ended.notify_all();
    }

    void await_end()
    {
        std::unique_lock lock(mutex);
        ended.wait(lock, [this] { return has_ended; });
    }
};

Computation::Computation(std::function<void()> compute)
    : state_(std::make_shared<State>())
{
    state_->compute = std::move(compute);
    computation_threads().submit([state = state_] {
        if (state->claim())
            state->run();
    });
}

Computation::~Computation()
{
    // Empty after wait() or a move.
    if (!state_)
        return;
    // Claiming it here turns the queued task into a no-op.
    if (state_->claim())
        state_->compute = nullptr;
    else
        state_->await_end();
}

void Computation::wait()
{
    if (state_->claim())
        state_->run();
    else
        state_->await_end();
    // Needs no lock: the run has ended, either on this thread or as seen under the mutex by
    // await_end().
    const std::exception_ptr failure = std::exchange(state_->failure, nullptr);
    state_.reset();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace tavrinox
