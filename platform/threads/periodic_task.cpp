/*
 * Alternates on its own thread between waiting for the stop signal and calling the task, until the
 * destructor gives that signal and joins.
 */
#include "platform/threads/periodic_task.h"

#include "platform/logging/logging.h"
#include "platform/threads/thread_name.h"

namespace tavrinox {
namespace {

void repeat(Wakeup& stop, std::chrono::milliseconds interval, const std::function<void()>& task,
            const std::string& thread_name)
{
    if (!thread_name.empty())
        name_this_thread(thread_name);
    // The pause comes first and excludes the task's own time: with a 10 s interval and a 2 s task,
    // runs start about 12 s apart.
    while (!stop.wait_for(interval)) {
        try {
            task();
        } catch (const std::exception& error) {
            logging::error("Periodic task failed: {}", error.what());
        }
    }
}

} // namespace

PeriodicTask::PeriodicTask(std::chrono::milliseconds interval, std::function<void()> task, std::string thread_name)
    : thread_(repeat, std::ref(stop_), interval, std::move(task), std::move(thread_name))
{
}

PeriodicTask::~PeriodicTask()
{
    stop_.notify();
    thread_.join();
}

} // namespace tavrinox
