#include "core/service/service.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace tavrinox {

struct Orvanis4WebService::State {
    explicit State(ServedApplication application)
        : served(std::move(application))
    {
    }

    // The stop event: resets itself when a wait has seen it.
    void signal()
    {
        const std::scoped_lock lock(mutex);
        signalled = true;
        changed.notify_all();
    }

    bool wait_for_signal(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex);
        const bool seen = changed.wait_for(lock, limit, [this] { return signalled; });
        signalled = false;
        return seen;
    }

    const ServedApplication served;
    std::atomic<bool> is_alive{true};
    std::atomic<int> exit_code{0};

    std::mutex mutex;
    std::condition_variable changed;
    bool signalled = false;
    // Set when `run` has returned; from then on the worker must not touch the service control.
    bool has_ended = false;
};

Orvanis4WebService::Orvanis4WebService(os::ServiceControl& control, ServedApplication served)
    : control_(control)
    , state_(std::make_shared<State>(std::move(served)))
{
}

int Orvanis4WebService::run()
{
    control_.log_started();

    std::thread([state = state_, &control = control_] {
        std::string failure;
        try {
            state->served.serve();
            failure = "the server ended by itself";
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (!state->is_alive)
            return;
        const std::scoped_lock lock(state->mutex);
        if (state->has_ended)
            return;
        control.log_event(os::EventType::error, "Server crashed: " + failure);
        state->exit_code = 1;
        state->signalled = true;
        state->changed.notify_all();
    }).detach();

    main();
    const std::scoped_lock lock(state_->mutex);
    state_->has_ended = true;
    return state_->exit_code;
}

void Orvanis4WebService::main()
{
    using namespace std::chrono_literals;
    try {
        while (state_->is_alive) {
            if (state_->wait_for_signal(2000ms))
                break;
        }
    } catch (const std::exception& error) {
        control_.log_event(os::EventType::error, std::string("Main loop error: ") + error.what());
        throw;
    }
}

void Orvanis4WebService::stop()
{
    control_.report_status(os::ServiceState::stop_pending);
    state_->is_alive = false;
    try {
        state_->served.stop();
    } catch (const std::exception& error) {
        control_.log_event(os::EventType::error, std::string("Error stopping HTTP server: ") + error.what());
    }
    state_->signal();
}

os::ServiceDefinition service_definition(std::function<ServedApplication()> served)
{
    return {
        .name = Orvanis4WebService::svc_name,
        .display_name = Orvanis4WebService::svc_display_name,
        .factory =
            [served = std::move(served)](os::ServiceControl& control, const std::vector<std::string>&) {
                return std::make_unique<Orvanis4WebService>(control, served());
            },
    };
}

} // namespace tavrinox
