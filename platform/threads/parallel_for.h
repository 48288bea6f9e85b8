#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/threads/thread_pool.h"

namespace tavrinox {

// At least 1.
std::size_t core_count();

// The threads behind parallel_for() and Computation: core_count() at most, kept for the life of the program.
ThreadPool& computation_threads();

// Calls `body` for each index below `count`, spread over the cores, and returns when all calls have ended. After a
// failure no further calls start and the first exception is rethrown. The caller works too, so nested and
// concurrent loops cannot deadlock. For computation, not for waiting.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body);

// A computation begun ahead of its use, on a free thread of computation_threads(). When none has begun it by the
// time that wait() is called, the caller runs it itself, so it never waits for a turn in the pool, and a full pool
// only leaves it to the caller. For computation, not for waiting. Used by one thread.
class Computation {
public:
    explicit Computation(std::function<void()> compute);
    // Waits for a computation under way; one that no thread has begun is dropped.
    ~Computation();
    Computation(Computation&& other) noexcept = default;
    Computation& operator=(Computation&& other) = delete;
    Computation(const Computation&) = delete;
    Computation& operator=(const Computation&) = delete;

    // Returns once the computation has ended, and rethrows what left it. Once only.
    void wait();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tavrinox
