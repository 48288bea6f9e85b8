/*
 * Decides which account a request belongs to, slows down password guessing and turns uncaught
 * errors into answers. authenticate only checks credentials; login_user then records a login id in
 * the stored account and in the session, and current_user accepts a session or remember cookie
 * only while account, generation and login id agree. The outcome is attached to the request as a
 * Login, which later calls read and update_remember_cookie turns into a cookie change. Failure
 * counts live in memory, so a restart clears them.
 */
#include "core/extensions.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/refused_links.h"
#include "platform/crypto/password.h"
#include "platform/crypto/random.h"
#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "platform/text/numbers.h"
#include "platform/text/strings.h"
#include "platform/web/signing.h"

namespace tavrinox {
namespace {

// This and the next two session entries form one login: they are set together and erased together,
// and one alone is worth nothing.
constexpr const char* user_id_key = "_user_id";
constexpr const char* generation_key = "_login_generation";
constexpr const char* login_id_key = "_login_id";
constexpr std::size_t login_id_bytes = 16;
constexpr const char* remember_cookie = "remember_token";
// Serves both as the cookie's lifetime and as the greatest age at which its signature is accepted.
constexpr std::chrono::days remember_duration{365};

// One address may be a workstation that several people share, and one guesser may try many names.
constexpr std::size_t failures_before_slowing_an_address = 20;
constexpr std::chrono::seconds slowed_address_hold_back{3};
constexpr std::chrono::minutes failure_memory{15};
constexpr std::chrono::seconds slowed_interval{30};
constexpr std::chrono::minutes sweep_interval{1};

// The login of one request.
struct Login {
    // Empty means that the request was looked up and is anonymous, unlike a request with no Login
    // attached, which has not been looked up yet.
    std::optional<User> user;
    // Set when the request has logged somebody in or out.
    std::optional<Remember> remember{};
};

// The account of a login, if the login is of the account's current generation and still open.
std::optional<User> open_login(std::optional<User> user, std::int64_t generation, std::string_view login_id)
{
    // A changed generation ends every login of the account at once, while removing a login id ends
    // just that one.
    if (!user || user->login_generation != generation || !user->has_login(login_id))
        return std::nullopt;
    return user;
}

std::int64_t seconds_since_1970()
{
    // Wall-clock time, since the value is kept with the account; the steady clock that
    // LoginAttempts uses has no fixed starting point.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string remembered_login(const User& user, std::string_view login_id)
{
    // Gives for example "7:3:abc" for account 7, generation 3 and login "abc".
    // load_remembered_user splits at the colons and wants exactly three parts, so no part may
    // contain one.
    return fmt::format("{}:{}:{}", user.get_id(), user.login_generation, login_id);
}

} // namespace

bool LoginAttempts::may_try(const std::string& username)
{
    const std::scoped_lock lock(mutex_);
    const TimePoint now = clock_();
    // Must come before the lookup, because the sweep may erase the very entry that the iterator
    // would point to.
    forget_old(now);
    const auto found = names_.find(username);
    if (found == names_.end())
        return true;
    Name& name = found->second;
    std::erase_if(name.failures, [&](TimePoint failure) { return now - failure >= failure_memory; });
    if (name.failures.size() >= failures_before_slowing_ && now - name.last_try < slowed_interval)
        return false;
    // Recorded before the password is checked, so that parallel tries cannot share one interval.
    // With five failures, the last at 0 s, a try at 10 s is refused and leaves last_try alone; one
    // at 30 s passes, and the next has to wait until about 60 s.
    name.last_try = now;
    return true;
}

bool LoginAttempts::is_slowed(const std::string& username)
{
    const std::scoped_lock lock(mutex_);
    const TimePoint now = clock_();
    const auto found = names_.find(username);
    // Only counts, without pruning or touching last_try, so asking does not use up a try.
    return found != names_.end()
        && static_cast<std::size_t>(std::ranges::count_if(
               found->second.failures, [&](TimePoint failure) { return now - failure < failure_memory; }))
        >= failures_before_slowing_;
}

void LoginAttempts::failed(const std::string& username)
{
    const std::scoped_lock lock(mutex_);
    // A name already held needs no new room. The sweep does nothing if one ran within the last
    // minute, which is why a full table still pushes out an entry afterwards.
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
    // The condition also holds for an empty list, so names whose failures may_try has already
    // pruned go too.
    std::erase_if(names_, [&](const auto& entry) {
        return std::ranges::all_of(entry.second.failures,
                                   [&](TimePoint failure) { return now - failure >= failure_memory; });
    });
}

// The clock is copied into two counters and moved into the third. That is right only while
// reset_mails_ is declared after the other two, since members are initialised in the order of
// their declaration.
LoginManager::LoginManager(const ConfigStore& config, UserStore& users, LoginAttempts::Clock clock)
    : config_(config)
    , users_(users)
    , dummy_hash_(crypto::hash_password(crypto::random_token(16)))
    , attempts_(clock)
    , address_attempts_(clock, failures_before_slowing_an_address)
    , reset_mails_(std::move(clock))
{
}

std::optional<User> LoginManager::authenticate(const std::string& username, std::string_view password,
                                               const std::string& client_address) const
{
    // Counts characters, not bytes: 80 umlauts take 160 bytes in UTF-8 and still pass.
    if (text::count_code_points(username) > max_username_length)
        return std::nullopt;
    const std::string by_name = client_address + " " + username;
    if (!attempts_.may_try(by_name))
        return std::nullopt;
    std::optional<User> user = users_.find_by_username(username);
    // Both branches below do one password check; for an unknown name its result is discarded, so
    // right stays false.
    bool right = false;
    if (user)
        right = user->check_password(password);
    else
        static_cast<void>(crypto::verify_password(dummy_hash_, password));
    if (!right) {
        address_attempts_.failed(client_address);
        attempts_.failed(by_name);
        return std::nullopt;
    }
    // The address's failures stay: a guesser who knows one account of his own must not wipe them out with it.
    attempts_.succeeded(by_name);
    return user;
}

std::chrono::milliseconds LoginManager::refusal_hold_back(const std::string& client_address) const
{
    // Only names the duration, 3000 ms or zero; the waiting is left to the caller.
    return address_attempts_.is_slowed(client_address) ? slowed_address_hold_back : std::chrono::milliseconds{};
}

const User* LoginManager::current_user(web::Request& request) const
{
    const Login* login = request.attachment<Login>();
    // The first call attaches its result, an anonymous one too, so later calls in the request
    // neither read the account again nor count another use.
    if (!login) {
        const web::Session& session = request.session();
        // A missing generation becomes -1, so that open_login has a number to compare with the
        // account's.
        const auto generation = text::try_integer(session.get(generation_key)).value_or(-1);
        const std::string login_id = text::text_or(session.get(login_id_key));
        auto user = open_login(load_user(text::text_or(session.get(user_id_key))), generation, login_id);
        if (user)
            count_use(*user, login_id);
        // load_remembered_user counts the use itself, so the count above is for session logins
        // only.
        login = &request.attach(Login{user ? std::move(user) : load_remembered_user(request)});
    }
    return login->user ? &*login->user : nullptr;
}

void LoginManager::login_user(web::Request& request, const User& user, Remember remember, LoginOrigin origin) const
{
    // The login that this one replaces ends with it, so that logging in again and again keeps one place.
    const auto earlier_account = text::parse_integer(text::text_or(request.session().get(user_id_key)));
    const auto earlier_generation = text::try_integer(request.session().get(generation_key)).value_or(-1);
    const std::string earlier_login = text::text_or(request.session().get(login_id_key));
    // Only for a change of account, say from 7 to 9. With the same account, the update below ends
    // and reopens the login in one step.
    if (earlier_account && *earlier_account != user.id)
        users_.update(*earlier_account, [&](User& account) { account.end_login(earlier_login); });

    // A browser that still holds an open login of the account keeps it, as a login in use: the practice software
    // opens patient after patient in the same browser, whose pages meanwhile go on asking under the cookie that the
    // answer replaces.
    const std::string new_login = crypto::random_token(login_id_bytes);
    // Filled in by the update below, which alone sees whether the earlier login can be kept.
    std::string login_id;
    const auto stored = users_.update(user.id, [&](User& account) {
        // Judged against the account as stored, not the caller's copy, which may be older. It has
        // to be settled before end_login removes the earlier id.
        const bool is_new = earlier_account != user.id || earlier_generation != account.login_generation
            || !account.has_login(earlier_login);
        login_id = is_new ? new_login : earlier_login;
        // Removed even when its id is kept, so that open_login enters it afresh with a new time
        // instead of a second time.
        account.end_login(earlier_login);
        account.open_login({.id = login_id,
                            .counted_at = seconds_since_1970(),
                            .is_unreturned_handoff = origin == LoginOrigin::handoff && is_new});
    });
    // Without a stored account there is no login to carry, so the browser is left logged out
    // rather than with its earlier session.
    if (!stored) {
        end_login(request);
        return;
    }
    request.session().set(user_id_key, stored->get_id());
    request.session().set(generation_key, stored->login_generation);
    request.session().set(login_id_key, login_id);
    // Replaces what current_user may have attached earlier, so the rest of the request sees the
    // new account.
    request.attach(Login{stored, remember});
}

bool LoginManager::may_send_reset_mail(const std::string& client_address, const std::string& email) const
{
    // Both kinds share one counter; the prefixes keep an address and a mail address from meeting
    // in one entry.
    const std::string by_address = "address " + client_address;
    const std::string by_name = "name " + text::lower(email);
    if (!reset_mails_.may_try(by_address) || !reset_mails_.may_try(by_name))
        return false;
    // Each permitted mail counts as a failure and nothing calls succeeded, so after five within 15
    // minutes the sixth must come at least 30 seconds after the last.
    reset_mails_.failed(by_address);
    reset_mails_.failed(by_name);
    return true;
}

void LoginManager::logout_user(web::Request& request) const
{
    // Comes first because it may restore a remembered login into the session, from which the login
    // id is then read.
    if (const User* user = current_user(request)) {
        const std::string login_id = text::text_or(request.session().get(login_id_key));
        users_.update(user->id, [&](User& account) { account.end_login(login_id); });
    }
    // Runs for anonymous requests too, which clears leftover session entries and a remember cookie
    // that no longer counts.
    end_login(request);
}

void LoginManager::end_login(web::Request& request) const
{
    for (const char* key : {user_id_key, generation_key, login_id_key})
        request.session().erase(key);
    // An explicit no, not an unset value: it makes update_remember_cookie delete the cookie, and
    // the attached empty user keeps current_user from reading that cookie again in this request.
    request.attach(Login{std::nullopt, Remember::no});
}

void LoginManager::renew_login(web::Request& request, const User& user) const
{
    const auto generation = text::try_integer(request.session().get(generation_key)).value_or(-1);
    if (open_login(user, generation, text::text_or(request.session().get(login_id_key)))) {
        // With remember unset, the cookie stays as it is; its generation and login id still match.
        request.attach(Login{user});
        return;
    }
    // The old cookie's login is no longer open, so a browser that sent one gets a newly signed
    // one.
    login_user(request, user, request.cookie(remember_cookie) ? Remember::yes : Remember::no);
}

void LoginManager::update_remember_cookie(web::Request& request, web::Response& response) const
{
    const Login* login = request.attachment<Login>();
    // Requests that merely looked up their user stop here, so the 365 days run from the login and
    // not from the last visit.
    if (!login || !login->remember)
        return;
    if (login->remember == Remember::yes) {
        // login_user has put the id there in this same request, and a Login with Remember::yes
        // comes only from it, so the user below is present.
        const std::string login_id = text::text_or(request.session().get(login_id_key));
        const auto token =
            web::sign(config_.current()->secret_key(), remember_cookie, remembered_login(*login->user, login_id));
        response.set_cookie(remember_cookie, token, remember_duration);
    } else if (request.cookie(remember_cookie)) {
        response.delete_cookie(remember_cookie);
    }
}

void LoginManager::count_use(const User& user, const std::string& login_id) const
{
    // Most requests change nothing, and cost no write.
    const std::int64_t now = seconds_since_1970();
    // Tried on a copy first; only if that changes something is it repeated on the stored account,
    // which may have changed since this copy was read.
    if (User counted = user; counted.count_use(login_id, now))
        users_.update(user.id, [&](User& account) { account.count_use(login_id, now); });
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
    // The key and the name must be the ones update_remember_cookie signs with. A token that does
    // not verify fails the check for three parts below.
    const std::string value =
        web::verify(config_.current()->secret_key(), remember_cookie, *token, remember_duration).value_or("");
    const std::vector<std::string> parts = text::split(value, ":");
    if (parts.size() != 3)
        return std::nullopt;
    const auto generation = text::parse_integer(parts[1]).value_or(-1);
    auto user = open_login(load_user(parts[0]), generation, parts[2]);
    if (!user)
        return std::nullopt;
    const std::string& login_id = parts[2];
    count_use(*user, login_id);
    // Fills the session, so that the next request is recognised without the cookie and a logout or
    // new login in this one finds the login id.
    request.session().set(user_id_key, user->get_id());
    request.session().set(generation_key, user->login_generation);
    request.session().set(login_id_key, login_id);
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

web::Response refused_link(const std::exception& error)
{
    // The cast throws on any other type, so this handler may be registered for
    // os::OutsideFolderError only.
    log_refused_link(dynamic_cast<const os::OutsideFolderError&>(error));
    return web::error_response(403);
}

web::Response stale_reference(const std::exception& error)
{
    logging::info("Verweigert, weil die Archiveinstellungen seither geändert wurden: {}", error.what());
    return archives_changed_answer();
}

web::Response busy(const std::exception& error)
{
    web::Response answer = web::error_response(503, error.what());
    // In seconds, as the header defines a plain number.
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

web::Response archives_changed_answer()
{
    // Shares its error code with patient_changed_answer, so a caller that knows only the code
    // still reacts; the reason tells the two apart.
    return web::json_response(
        {{"error", "patient_changed"}, {"reason", "archives_changed"}, {"message", ARCHIVES_CHANGED_MESSAGE}}, 409);
}

web::ErrorAnswers error_answers()
{
    web::ErrorAnswers answers;
    // Kinds given a function log or shape their own answer; the others need only a status, and
    // ErrorText::shown puts the error's own text on the page.
    answers.add<RuntimeErrorReadOnly>(refused_write)
        .add<AmbiguousError>(404, web::ErrorText::shown)
        .add<NotFoundError>(404)
        .add<os::OutsideFolderError>(refused_link)
        .add<PermissionError>(refused_path)
        .add<NotImplementedError>(501)
        .add<ValueError>(400, web::ErrorText::shown)
        .add<BusyError>(busy)
        .add<CapacityError>(413, web::ErrorText::shown)
        .add<StaleReferenceError>(stale_reference);
    return answers;
}

} // namespace tavrinox
