#include "core/extensions.h"

#include <algorithm>

#include "platform/crypto/password.h"
#include "platform/crypto/random.h"
#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "platform/text/numbers.h"
#include "platform/text/strings.h"
#include "platform/web/signing.h"

namespace tavrinox {
namespace {

constexpr const char* user_id_key = "_user_id";
constexpr const char* generation_key = "_login_generation";
constexpr const char* remember_cookie = "remember_token";
constexpr std::chrono::days remember_duration{365};

constexpr std::size_t failures_before_slowing = 5;
constexpr std::chrono::minutes failure_memory{15};
constexpr std::chrono::seconds slowed_interval{30};
constexpr std::chrono::minutes sweep_interval{1};

// The login of one request.
struct Login {
    std::optional<User> user;
    // Set when the request has logged somebody in or out.
    std::optional<Remember> remember{};
};

// The account of a login, if the login is of its current generation. A cookie from before generations were kept
// counts as the first generation.
std::optional<User> current_generation(std::optional<User> user, std::int64_t generation)
{
    return user && user->login_generation == generation ? std::move(user) : std::nullopt;
}

std::string remembered_login(const User& user)
{
    return user.get_id() + ":" + std::to_string(user.login_generation);
}

} // namespace

bool LoginAttempts::may_try(const std::string& username)
{
    const std::scoped_lock lock(mutex_);
    const TimePoint now = clock_();
    forget_old(now);
    const auto found = names_.find(username);
    if (found == names_.end())
        return true;
    Name& name = found->second;
    std::erase_if(name.failures, [&](TimePoint failure) { return now - failure >= failure_memory; });
    if (name.failures.size() >= failures_before_slowing && now - name.last_try < slowed_interval)
        return false;
    name.last_try = now;
    return true;
}

void LoginAttempts::failed(const std::string& username)
{
    const std::scoped_lock lock(mutex_);
    if (names_.size() >= max_names && !names_.contains(username)) {
        forget_old(clock_());
        if (names_.size() >= max_names)
            names_.erase(std::ranges::min_element(names_, {}, [](const auto& entry) { return entry.second.last_try; }));
    }
    Name& name = names_[username];
    name.last_try = clock_();
    name.failures.push_back(name.last_try);
}

void LoginAttempts::succeeded(const std::string& username)
{
    const std::scoped_lock lock(mutex_);
    names_.erase(username);
}

std::size_t LoginAttempts::size()
{
    const std::scoped_lock lock(mutex_);
    return names_.size();
}

void LoginAttempts::forget_old(TimePoint now)
{
    if (now - last_sweep_ < sweep_interval)
        return;
    last_sweep_ = now;
    std::erase_if(names_, [&](const auto& entry) {
        return std::ranges::all_of(entry.second.failures,
                                   [&](TimePoint failure) { return now - failure >= failure_memory; });
    });
}

LoginManager::LoginManager(const ConfigStore& config, UserStore& users, LoginAttempts::Clock clock)
    : config_(config)
    , users_(users)
    , dummy_hash_(crypto::hash_password(crypto::random_token(16)))
    , attempts_(clock)
    , reset_mails_(std::move(clock))
{
}

std::optional<User> LoginManager::authenticate(const std::string& username, std::string_view password) const
{
    if (text::count_code_points(username) > max_username_length || !attempts_.may_try(username))
        return std::nullopt;
    std::optional<User> user = users_.find_by_username(username);
    bool right = false;
    if (user)
        right = user->check_password(password);
    else
        static_cast<void>(crypto::verify_password(dummy_hash_, password));
    if (!right) {
        attempts_.failed(username);
        return std::nullopt;
    }
    attempts_.succeeded(username);
    return user;
}

const User* LoginManager::current_user(web::Request& request) const
{
    const Login* login = request.attachment<Login>();
    if (!login) {
        const web::Session& session = request.session();
        const auto generation = text::try_integer(session.get(generation_key)).value_or(0);
        auto user = current_generation(load_user(text::text_or(session.get(user_id_key))), generation);
        login = &request.attach(Login{user ? std::move(user) : load_remembered_user(request)});
    }
    return login->user ? &*login->user : nullptr;
}

void LoginManager::login_user(web::Request& request, const User& user, Remember remember) const
{
    request.session().set(user_id_key, user.get_id());
    request.session().set(generation_key, user.login_generation);
    request.attach(Login{user, remember});
}

bool LoginManager::may_send_reset_mail(const std::string& client_address, const std::string& email) const
{
    const std::string by_address = "address " + client_address;
    const std::string by_name = "name " + text::lower(email);
    if (!reset_mails_.may_try(by_address) || !reset_mails_.may_try(by_name))
        return false;
    reset_mails_.failed(by_address);
    reset_mails_.failed(by_name);
    return true;
}

void LoginManager::logout_user(web::Request& request) const
{
    if (const User* user = current_user(request))
        users_.update(user->id, [](User& account) { ++account.login_generation; });
    request.session().erase(user_id_key);
    request.session().erase(generation_key);
    request.attach(Login{std::nullopt, Remember::no});
}

void LoginManager::renew_login(web::Request& request, const User& user) const
{
    login_user(request, user, request.cookie(remember_cookie) ? Remember::yes : Remember::no);
}

void LoginManager::update_remember_cookie(web::Request& request, web::Response& response) const
{
    const Login* login = request.attachment<Login>();
    if (!login || !login->remember)
        return;
    if (login->remember == Remember::yes) {
        const auto token = web::sign(config_.current()->secret_key(), remember_cookie, remembered_login(*login->user));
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
    const std::string value =
        web::verify(config_.current()->secret_key(), remember_cookie, *token, remember_duration).value_or("");
    const auto colon = value.find(':');
    const auto generation = colon == std::string::npos ? 0 : text::parse_integer(value.substr(colon + 1)).value_or(-1);
    auto user = current_generation(load_user(value.substr(0, colon)), generation);
    if (user) {
        request.session().set(user_id_key, user->get_id());
        request.session().set(generation_key, user->login_generation);
    }
    return user;
}

namespace {

web::Response refused_write(const std::exception& error)
{
    logging::warning("Ein Benutzer hat versucht, schreibgeschützte Daten zu ändern: {}", error.what());
    return web::json_response({{"status", "error"},
                               {"message", error.what()},
                               {"detail", "Änderungen an der Orvanis-Archivdatenbank sind technisch untersagt."}},
                              403);
}

// A path that leaves an archive comes from a mistake or from an attack; either way somebody should see it once.
web::Response refused_path(const std::exception& error)
{
    logging::warning("Zugriff verweigert: {}", error.what());
    return web::error_response(403);
}

web::Response stale_reference(const std::exception& error)
{
    logging::info("Verweigert, weil die Archiveinstellungen seither geändert wurden: {}", error.what());
    return patient_changed_answer();
}

web::Response busy(const std::exception& error)
{
    web::Response answer = web::error_response(503, error.what());
    answer.headers.set("Retry-After", "5");
    return answer;
}

} // namespace

web::Response patient_changed_answer()
{
    return web::json_response(
        {{"error", "patient_changed"},
         {"message", "Der ausgewählte Patient wurde inzwischen gewechselt. Bitte laden Sie die Seite neu."}},
        409);
}

web::ErrorAnswers error_answers()
{
    web::ErrorAnswers answers;
    answers.add<RuntimeErrorReadOnly>(refused_write)
        .add<NotFoundError>(404)
        .add<PermissionError>(refused_path)
        .add<NotImplementedError>(501)
        .add<ValueError>(400, web::ErrorText::shown)
        .add<BusyError>(busy)
        .add<StaleReferenceError>(stale_reference);
    return answers;
}

} // namespace tavrinox
