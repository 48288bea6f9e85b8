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

// Puts the live InterruptHandler's handling of Ctrl+C and SIGTERM back where a library has put handlers of its own
// (Firebird's client does at its first call, to shut its engine down on a thread of its own while the process ends).
// Without a live InterruptHandler it changes nothing.
void reclaim_interrupts();

} // namespace tavrinox::os
