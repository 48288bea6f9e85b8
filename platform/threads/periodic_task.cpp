#include "platform/threads/periodic_task.h"

#include <condition_variable>
#include <mutex>

#include "platform/logging/logging.h"
#include "platform/threads/thread_name.h"

namespace tavrinox {
namespace {

void repeat(const std::stop_token& stop, std::chrono::milliseconds interval, const std::function<void()>& task,
            const std::string& thread_name)
{
    if (!thread_name.empty())
        name_this_thread(thread_name);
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

PeriodicTask::PeriodicTask(std::chrono::milliseconds interval, std::function<void()> task, std::string thread_name)
    : thread_(repeat, interval, std::move(task), std::move(thread_name))
{
}

} // namespace tavrinox
