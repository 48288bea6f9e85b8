#include "platform/os/interrupt.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

#include <semaphore.h>

namespace tavrinox::os {
namespace {

// Posting to a semaphore is one of the few things that a signal handler may do.
sem_t interrupts;

void post_interrupt(int)
{
    const int interrupted_errno = errno;
    ::sem_post(&interrupts);
    errno = interrupted_errno;
}

// Whether an InterruptHandler lives, and so which handler the signals are to have.
std::mutex handling_mutex;
bool is_handling = false;

void handle_signals_with(void (*handler)(int))
{
    std::signal(SIGINT, handler);
    std::signal(SIGTERM, handler);
}

} // namespace

void reclaim_interrupts()
{
    const std::scoped_lock lock(handling_mutex);
    if (is_handling)
        handle_signals_with(post_interrupt);
}

struct InterruptHandler::State {
    std::jthread thread;
};

InterruptHandler::InterruptHandler(std::function<void()> on_interrupt)
    : state_(std::make_unique<State>())
{
    ::sem_init(&interrupts, 0, 0);
    state_->thread = std::jthread([on_interrupt = std::move(on_interrupt)](const std::stop_token& stop) {
        while (true) {
            if (::sem_wait(&interrupts) != 0)
                continue;
            if (stop.stop_requested())
                return;
            on_interrupt();
        }
    });
    const std::scoped_lock lock(handling_mutex);
    is_handling = true;
    handle_signals_with(post_interrupt);
}

InterruptHandler::~InterruptHandler()
{
    {
        const std::scoped_lock lock(handling_mutex);
        is_handling = false;
        handle_signals_with(SIG_DFL);
    }
    state_->thread.request_stop();
    ::sem_post(&interrupts);
}

} // namespace tavrinox::os
