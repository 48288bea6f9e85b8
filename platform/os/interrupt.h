#pragma once

#include <functional>
#include <memory>

namespace tavrinox::os {

// While it lives, Ctrl+C (and SIGTERM) no longer end the process but call `on_interrupt` on a thread of their own.
// There is at most one at a time. The destructor waits for a call that is under way.
class InterruptHandler {
public:
    explicit InterruptHandler(std::function<void()> on_interrupt);
    ~InterruptHandler();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tavrinox::os
