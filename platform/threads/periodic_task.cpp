#include "platform/threads/periodic_task.h"

#include <condition_variable>
#include <mutex>

#include "platform/logging/logging.h"

namespace tavrinox {
namespace {

void repeat(const std::stop_token& stop, std::chrono::milliseconds interval, const std::function<void()>& task)
{
    std::mutex mutex;
    std::condition_variable_any pause;
    std::unique_lock lock(mutex);
    while (!pause.wait_for(lock, stop, interval, [&] { return stop.stop_requested(); })) {
        try {
            task();
        } catch (const std::exception& error) {
            logging::error("Periodic task failed: {}", error.what());
        }
    }
}

} // namespace

PeriodicTask::PeriodicTask(std::chrono::milliseconds interval, std::function<void()> task)
    : thread_(repeat, interval, std::move(task))
{
}

} // namespace tavrinox
