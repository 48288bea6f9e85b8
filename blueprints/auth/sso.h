// The single-sign-on handoff: a practice-management system names a patient with its API key and gets a one-shot
// link that logs the user's browser in with that patient selected.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "blueprints/application.h"

namespace tavrinox {

// The handoffs that wait for their link to be opened. Thread-safe.
class PendingSsoSessions {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::seconds lifetime{30};

    // A monotonic clock, so that a change of the system time neither stretches nor cuts a handoff.
    explicit PendingSsoSessions(Clock clock = std::chrono::steady_clock::now);

    // Stores the record under a new token and returns the token. Handoffs whose time is up are dropped.
    std::string add(Json record);

    // Removes the token's record in one step and returns it while its time lasts, the last instant included. Of two
    // requests with one token, only one gets the record.
    std::optional<Json> take(const std::string& token);

    std::size_t size() const;

private:
    struct Pending {
        Json record;
        std::chrono::steady_clock::time_point expires;
    };

    Clock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, Pending> pending_;
};

// POST /api/create_sso_session, behind `require_api_key`.
web::Response create_sso_session(Application& app, web::Request& request);
// GET /sso/login/<token>.
web::Response sso_login(Application& app, web::Request& request);

} // namespace tavrinox
