// What the application adds to plain HTTP: logins, and the answer to a refused write.
#pragma once

#include <exception>
#include <optional>

#include "core/config.h"
#include "core/models.h"
#include "platform/web/request.h"
#include "platform/web/response.h"

namespace tavrinox {

enum class Remember { No, Yes };

// Keeps a browser logged in through its session and, when asked, through the cookie "remember_token". Thread-safe.
class LoginManager {
public:
    LoginManager(const ConfigStore& config, const UserStore& users)
        : config_(config)
        , users_(users)
    {
    }

    // Null for an anonymous request. The account is read afresh once per request; the pointer lasts until the
    // request ends or its login changes.
    const User* current_user(web::Request& request) const;

    // Replaces any earlier login of the browser, a remembered one included.
    void login_user(web::Request& request, const User& user, Remember remember = Remember::No) const;
    void logout_user(web::Request& request) const;

    // The after-request hook that carries out what the two calls above mean for the remember cookie.
    void update_remember_cookie(web::Request& request, web::Response& response) const;

private:
    std::optional<User> load_user(std::string_view user_id) const;
    std::optional<User> load_remembered_user(web::Request& request) const;

    const ConfigStore& config_;
    const UserStore& users_;
};

// The answer to RuntimeErrorReadOnly; nothing for any other error.
std::optional<web::Response> handle_readonly_access(web::Request& request, const std::exception& error);

} // namespace tavrinox
