// The program as a Windows service: the service object that the service manager creates when it starts the
// service, and the identity under which it is registered.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/os/file.h"
#include "platform/os/service_command_line.h"
#include "platform/os/service_manager.h"

namespace tavrinox {

// What the service serves. `serve` calls `listening` once it serves, and blocks until `stop` has been called, from
// another thread; a `serve` that throws or returns before that has failed.
struct ServedApplication {
    std::function<void(const std::function<void()>& listening)> serve;
    std::function<void()> stop;
};

class Orvanis4WebService final : public os::Service {
public:
    static constexpr const char* svc_name = "Orvanis4WebService";
    static constexpr const char* svc_display_name = "Orvanis 4 Web Service";

    // `control` must outlive the service.
    Orvanis4WebService(os::ServiceControl& control, ServedApplication served);

    // Writes the start event and serves on a worker thread until `stop`, reporting the service as running once it
    // listens. A server that fails or ends by itself is logged and ends the service with exit code 1, so that the
    // service manager can restart it.
    int run() override;

    // Callable from any thread, also before `run` and more than once.
    void stop() override;

private:
    // Shared with the worker thread, which nothing joins: it may outlive the service object.
    struct State;

    void main();

    os::ServiceControl& control_;
    std::shared_ptr<State> state_;
};

// For the `failure_reason` of os::ServiceDefinition: the text of the last error entry that the service's log `log`
// receives from this call on, also when the log is rotated meanwhile into numbered backups; empty when there is none.
std::function<std::string()> last_error_logged_from_now_on(os::Path log);

// `failure_reason` as in os::ServiceDefinition.
os::ServiceDefinition service_definition(std::function<ServedApplication()> served,
                                         std::function<std::string()> failure_reason = {});

} // namespace tavrinox
