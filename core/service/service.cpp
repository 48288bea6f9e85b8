#include "core/service/service.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/threads/wakeup.h"

namespace tavrinox {

struct Orvanis4WebService::State {
    explicit State(ServedApplication application)
        : served(std::move(application))
    {
    }

    const ServedApplication served;
    std::atomic<bool> is_alive{true};
    std::atomic<int> exit_code{0};

    // Raised by `stop`, and by the worker when the server fails.
    Wakeup stop_event;
    std::mutex mutex;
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
            state->served.serve([&control] { control.report_status(os::ServiceState::running); });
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
        state->stop_event.notify();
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
            if (state_->stop_event.wait_for(2000ms))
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
    state_->stop_event.notify();
}

os::ServiceDefinition service_definition(std::function<ServedApplication()> served,
                                         std::function<std::string()> failure_reason)
{
    return {
        .name = Orvanis4WebService::svc_name,
        .display_name = Orvanis4WebService::svc_display_name,
        .factory =
            [served = std::move(served)](os::ServiceControl& control, const std::vector<std::string>&) {
                return std::make_unique<Orvanis4WebService>(control, served());
            },
        .failure_reason = std::move(failure_reason),
    };
}

} // namespace tavrinox
