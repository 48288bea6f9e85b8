#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace tavrinox {

// Runs `task` on a thread of its own, named `thread_name`, each time after a pause of `interval`. An exception that
// leaves the task is logged. The destructor ends a pause at once and waits for a run that is under way.
class PeriodicTask {
public:
    PeriodicTask(std::chrono::milliseconds interval, std::function<void()> task, std::string thread_name = {});

private:
    std::jthread thread_;
};

} // namespace tavrinox
