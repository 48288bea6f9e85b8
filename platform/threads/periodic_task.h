#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/threads/wakeup.h"

namespace tavrinox {

// Runs `task` on a thread of its own, named `thread_name`, each time after a pause of `interval`. An exception that
// leaves the task is logged. The destructor ends a pause at once and waits for a run that is under way.
class PeriodicTask {
public:
    PeriodicTask(std::chrono::milliseconds interval, std::function<void()> task, std::string thread_name = {});
    ~PeriodicTask();
    PeriodicTask(const PeriodicTask&) = delete;
    PeriodicTask& operator=(const PeriodicTask&) = delete;

private:
    Wakeup stop_;
    std::thread thread_;
};

} // namespace tavrinox
