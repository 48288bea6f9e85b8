/*
 * Each factory builds a guard that runs before the handler: an empty result lets the request
 * through, a response ends it there. A guard that admits an account also charges the request's
 * memory to it. require_api_key leaves that account attached to the request, where api_user picks
 * it up.
 */
#include "core/decorators.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/threads/memory_budget.h"

namespace tavrinox {
namespace {

using Refusal = std::optional<web::Response>;

// A type of its own, because attachments are looked up by type: a plain User would not say that an
// API key brought it.
struct ApiUser {
    User user;
};

// The memory that the request's work holds counts against the account that asked for it.
void charge_memory_to(const User& user, std::string_view kind)
{
    // Account 7 is charged as "login:7" from a browser and as "api_key:7" from an API call, two
    // separate owners.
    MemoryBudget::Task::set_owner(fmt::format("{}:{}", kind, user.id));
}

web::Response unauthorized(const char* message)
{
    return web::json_response({{"error", "unauthorized"}, {"message", message}}, 401);
}

} // namespace

web::Guard login_required(const LoginManager& login_manager)
{
    return [&login_manager](web::Request& request) -> Refusal {
        if (const User* user = login_manager.current_user(request)) {
            charge_memory_to(*user, "login");
            return std::nullopt;
        }
        request.flash("Please log in to access this page.");
        return web::redirect(request.url_for("auth.login", {{"next", request.target()}}));
    };
}

web::Guard role_required(const LoginManager& login_manager, std::vector<std::string> roles)
{
    // Roles are compared exactly, case included, and an empty list admits nobody.
    return [&login_manager, roles = std::move(roles)](web::Request& request) -> Refusal {
        const User* user = login_manager.current_user(request);
        if (!user)
            return web::redirect(request.url_for("auth.login"));
        if (std::ranges::find(roles, user->role) != roles.end()) {
            charge_memory_to(*user, "login");
            return std::nullopt;
        }
        request.flash("Unzureichende Berechtigungen.", "error");
        return web::redirect(request.url_for("start.index"));
    };
}

web::Guard require_api_key(const UserStore& users)
{
    return [&users](web::Request& request) -> Refusal {
        std::string key = request.header("X-API-KEY").value_or("");
        if (key.empty())
            key = request.arg("api_key").value_or("");
        if (key.empty())
            return unauthorized("API-Key fehlt. Bitte nutzen Sie den X-API-KEY Header.");
        auto user = users.find_by_api_key(key);
        if (!user)
            return unauthorized("Ungültiger API-Key.");
        charge_memory_to(*user, "api_key");
        // The move comes last, since charging the memory still reads the account's id.
        request.attach(ApiUser{std::move(*user)});
        return std::nullopt;
    };
}

const User& api_user(web::Request& request)
{
    const ApiUser* owner = request.attachment<ApiUser>();
    // A route without the guard is a programming error, so it throws instead of returning a null
    // reference.
    if (!owner)
        throw std::logic_error("api_user needs the guard require_api_key");
    return owner->user;
}

web::Guard db_conn_required(const ConfigStore& config)
{
    return [&config](web::Request& request) -> Refusal {
        // Read on each request, so the guard follows a configuration that changes while the
        // program runs.
        if (text::truthy(text::field(config.current()->data, "DB_AVAILABLE")))
            return std::nullopt;
        return web::redirect(request.url_for("start.index"));
    };
}

} // namespace tavrinox
