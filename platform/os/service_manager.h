// The system's service manager: hosting one service in this process, and registering and controlling it.
// On Windows this is the Service Control Manager; other systems have none, and every operation throws
// NotImplementedError there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrinox::os {

enum class ServiceState {
    start_pending,
    running,
    stop_pending,
    stopped,
};

enum class EventType {
    information,
    warning,
    error,
};

// What a running service may tell the manager. Thread-safe.
class ServiceControl {
public:
    virtual ~ServiceControl() = default;

    // Stop is the only control a service accepts, and none while it is starting. A pending state carries the
    // next checkpoint; running and stopped carry checkpoint 0.
    virtual void report_status(ServiceState state, std::chrono::milliseconds wait_hint = std::chrono::seconds(5)) = 0;

    // Writes one entry to the system's event log under the service's name as its source.
    virtual void log_event(EventType type, const std::string& text) = 0;

    // The standard entry for a started service, with the service name and an empty text as its insertions.
    virtual void log_started() = 0;
};

// A service as the manager drives it: `run` on a thread of the manager's, `stop` on the control thread.
class Service {
public:
    virtual ~Service() = default;

    // Returns when the service is to end, with 0 or with a service-specific exit code that tells the manager
    // the service failed (so that it applies the restart policy).
    virtual int run() = 0;

    // Called when the manager sends the stop control. Returns when the stop has been carried out.
    virtual void stop() = 0;
};

// `arguments` are the start arguments, the service name first.
using ServiceFactory =
    std::function<std::unique_ptr<Service>(ServiceControl& control, std::vector<std::string> arguments)>;

enum class StartType {
    manual,
    automatic,
    disabled,
    delayed_automatic,
};

struct ServiceRegistration {
    std::string name;
    std::string display_name;
    // The command that the manager runs; without arguments it selects the dispatcher.
    std::string executable;
    // Nothing: `install` registers the service as started by hand, `update` keeps the start type it has.
    std::optional<StartType> start_type;
    // The account, or nothing for the local system account.
    std::optional<std::string> user_name;
    std::optional<std::string> password;
    bool interactive = false;
};

// Each operation throws RuntimeError with the system's reason, and NotImplementedError where there is no
// service manager. Not thread-safe.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // Connects this process to the manager as the host of one service and returns when that service has
    // stopped. Fails when the process was not started by the manager.
    virtual void run_dispatcher(const std::string& name, const ServiceFactory& factory) = 0;

    // Runs the service in this console, as the manager would, until Ctrl+C; its events go to standard output.
    virtual int run_in_console(const std::string& name, const std::vector<std::string>& arguments,
                               const ServiceFactory& factory) = 0;

    virtual void install(const ServiceRegistration& registration) = 0;
    // Changes the registration of an installed service to `registration`.
    virtual void update(const ServiceRegistration& registration) = 0;
    // Deletes the registration and the service's event source. A running service stays registered until it stops.
    virtual void remove(const std::string& name) = 0;

    virtual void start(const std::string& name, const std::vector<std::string>& arguments) = 0;
    // Sends the stop control.
    virtual void stop(const std::string& name) = 0;

    // What the manager reports of an installed service.
    virtual ServiceState query(const std::string& name) = 0;

    // The exit code with which the service last stopped, as the manager reports it; empty where it reports none.
    virtual std::string exit_code(const std::string& /*name*/) { return {}; }

    // The id of the process that runs the service, 0 when none does or the manager does not say.
    virtual std::uint32_t process_id(const std::string& /*name*/) { return 0; }

    // Waits until the process has ended, at most until `deadline`; false when it still runs then. A stopped service's
    // process may still be ending, and keeps its program file locked until it has.
    virtual bool wait_for_process_end(std::uint32_t /*process_id*/, std::chrono::steady_clock::time_point /*deadline*/)
    {
        return true;
    }
};

std::unique_ptr<ServiceManager> system_service_manager();

// Why this system has no service manager, as its operations say it; nothing where it has one.
std::optional<std::string> missing_service_manager();

} // namespace tavrinox::os
