#include "core/service/service.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/threads/wakeup.h"

namespace tavrinox {
namespace {

// The whole file, or nothing when it cannot be read.
std::string read_or_empty(const os::Path& path)
{
    try {
        const os::File file = os::File::open(path);
        std::string bytes(file.size(), '\0');
        bytes.resize(file.read_at(0, bytes));
        return bytes;
    } catch (const std::exception&) {
        return {};
    }
}

// The text of the last error entry among the log lines of `text`.
std::string last_error_in(std::string_view text)
{
    std::string found;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        const auto level = line.find("] ERROR in ");
        const auto text_start = level == std::string_view::npos ? level : line.find(": ", level);
        if (text_start != std::string_view::npos)
            found = line.substr(text_start + 2);
    }
    return found;
}

} // namespace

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

std::function<std::string()> last_error_logged_from_now_on(os::Path log)
{
    // A log that is full moves to the backup "<log>.1", whose older backups move one number on, and starts anew.
    // Its first bytes, a time stamp to the millisecond among them, tell where the log of now has gone.
    std::string head = read_or_empty(log);
    const std::size_t offset = head.size();
    head.resize(std::min<std::size_t>(offset, 4096));
    return [log = std::move(log), offset, head = std::move(head)] {
        constexpr int backups_looked_at = 9;
        // The logs newer than the one looked at, the newest first.
        std::vector<std::string> newer;
        for (int number = 0; number <= backups_looked_at; ++number) {
            const os::Path path = number == 0 ? log : os::Path(log) += "." + std::to_string(number);
            std::string text = read_or_empty(path);
            if (text.size() >= offset && text.starts_with(head)) {
                text.erase(0, offset);
                for (auto later = newer.rbegin(); later != newer.rend(); ++later)
                    text += *later;
                return last_error_in(text);
            }
            newer.push_back(std::move(text));
        }
        // Rotated past the backups looked at: what the log holds now is all new.
        return last_error_in(newer.front());
    };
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
