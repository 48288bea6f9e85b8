#include "core/extensions.h"

#include "platform/logging/logging.h"
#include "platform/text/numbers.h"
#include "platform/web/signing.h"

namespace tavrinox {
namespace {

constexpr const char* user_id_key = "_user_id";
constexpr const char* remember_cookie = "remember_token";
constexpr std::chrono::days remember_duration{365};

// The login of one request.
struct Login {
    std::optional<User> user;
    // Set when the request has logged somebody in or out.
    std::optional<Remember> remember{};
};

} // namespace

const User* LoginManager::current_user(web::Request& request) const
{
    const Login* login = request.attachment<Login>();
    if (!login) {
        auto user = load_user(text::text_or(request.session().get(user_id_key)));
        login = &request.attach(Login{user ? std::move(user) : load_remembered_user(request)});
    }
    return login->user ? &*login->user : nullptr;
}

void LoginManager::login_user(web::Request& request, const User& user, Remember remember) const
{
    request.session().set(user_id_key, user.get_id());
    request.attach(Login{user, remember});
}

void LoginManager::logout_user(web::Request& request) const
{
    request.session().erase(user_id_key);
    request.attach(Login{std::nullopt, Remember::No});
}

void LoginManager::update_remember_cookie(web::Request& request, web::Response& response) const
{
    const Login* login = request.attachment<Login>();
    if (!login || !login->remember)
        return;
    if (login->remember == Remember::Yes) {
        const auto token = web::sign(config_.current()->secret_key(), remember_cookie, login->user->get_id());
        response.set_cookie(remember_cookie, token, remember_duration);
    } else if (request.cookie(remember_cookie)) {
        response.delete_cookie(remember_cookie);
    }
}

std::optional<User> LoginManager::load_user(std::string_view user_id) const
{
    const auto id = text::parse_integer(user_id);
    return id ? users_.find_by_id(*id) : std::nullopt;
}

std::optional<User> LoginManager::load_remembered_user(web::Request& request) const
{
    const auto token = request.cookie(remember_cookie);
    if (!token)
        return std::nullopt;
    const auto user_id = web::verify(config_.current()->secret_key(), remember_cookie, *token, remember_duration);
    auto user = load_user(user_id.value_or(""));
    if (user)
        request.session().set(user_id_key, user->get_id());
    return user;
}

std::optional<web::Response> handle_readonly_access(web::Request&, const std::exception& error)
{
    if (!dynamic_cast<const RuntimeErrorReadOnly*>(&error))
        return std::nullopt;
    logging::warning("Ein Benutzer hat versucht, schreibgeschützte Daten zu ändern: {}", error.what());
    return web::json_response({{"status", "error"},
                               {"message", error.what()},
                               {"detail", "Änderungen an der Orvanis-Archivdatenbank sind technisch untersagt."}},
                              403);
}

} // namespace tavrinox
