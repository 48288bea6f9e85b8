#include "platform/os/interrupt.h"

#include <atomic>
#include <thread>

#include <windows.h>

namespace tavrinox::os {
namespace {

// Signalled by the console's control handler, which runs on a thread of the system's.
HANDLE interrupts = nullptr;

BOOL WINAPI handle_console_control(DWORD control)
{
    if (control != CTRL_C_EVENT && control != CTRL_BREAK_EVENT && control != CTRL_CLOSE_EVENT)
        return FALSE;
    ::ReleaseSemaphore(interrupts, 1, nullptr);
    return TRUE;
}

} // namespace

struct InterruptHandler::State {
    std::atomic<bool> stopping{false};
    std::jthread thread;
};

InterruptHandler::InterruptHandler(std::function<void()> on_interrupt)
    : state_(std::make_unique<State>())
{
    interrupts = ::CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
    state_->thread = std::jthread([state = state_.get(), on_interrupt = std::move(on_interrupt)] {
        while (::WaitForSingleObject(interrupts, INFINITE) == WAIT_OBJECT_0) {
            if (state->stopping)
                return;
            on_interrupt();
        }
    });
    ::SetConsoleCtrlHandler(handle_console_control, TRUE);
}

InterruptHandler::~InterruptHandler()
{
    ::SetConsoleCtrlHandler(handle_console_control, FALSE);
    state_->stopping = true;
    ::ReleaseSemaphore(interrupts, 1, nullptr);
    state_->thread.join();
    ::CloseHandle(interrupts);
    interrupts = nullptr;
}

// No library of the program's hooks the console's control events, which are a chain of handlers anyway.
void reclaim_interrupts() { }

} // namespace tavrinox::os
