// What the application adds to plain HTTP: logins, and the answer to each kind of error.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/models.h"
#include "platform/web/error_answers.h"
#include "platform/web/request.h"
#include "platform/web/response.h"

namespace tavrinox {

enum class Remember { no, yes };
// How a login was opened: with the password, or by a single sign-on hand-off of the practice software.
enum class LoginOrigin { password, handoff };

// Slows down the guessing of passwords: after `failures_before_slowing` failed tries for one name within 15 minutes,
// that name gets at most one try in 30 seconds, until a try with it succeeds. It holds at most `max_names` names; a
// new one beyond them pushes out the one tried longest ago. Thread-safe.
class LoginAttempts {
public:
    static constexpr std::size_t max_names = 10'000;

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit LoginAttempts(Clock clock = std::chrono::steady_clock::now, std::size_t failures_before_slowing = 5)
        : clock_(std::move(clock))
        , failures_before_slowing_(failures_before_slowing)
    {
    }

    // Whether a try for `username` may check its password now. A try that may counts as one.
    bool may_try(const std::string& username);
    // Whether `username` has failed often enough to be slowed, whether or not a try may be made now.
    bool is_slowed(const std::string& username);
    void failed(const std::string& username);
    void succeeded(const std::string& username);
    // How many names are held.
    std::size_t size();

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Name {
        std::vector<TimePoint> failures;
        TimePoint last_try;
    };
    // Forgets failures that no longer count, and names with none.
    void forget_old(TimePoint now);

    const Clock clock_;
    const std::size_t failures_before_slowing_;
    std::mutex mutex_;
    std::map<std::string, Name> names_;
    TimePoint last_sweep_{};
};

// Keeps a browser logged in through its session and, when asked, through the cookie "remember_token". Thread-safe.
class LoginManager {
public:
    LoginManager(const ConfigStore& config, UserStore& users,
                 LoginAttempts::Clock clock = std::chrono::steady_clock::now);

    // Longer names than the user table holds are refused before any password check.
    static constexpr std::size_t max_username_length = 80;

    // The account that these credentials are for, or nothing. An unknown name costs a password check as a known one
    // does, so that the time of the answer tells no names; a try that LoginAttempts holds back costs none, and
    // neither does a name longer than max_username_length code points. Failures are counted for the name together
    // with the client's address, and for the address: whoever guesses slows down himself, never the account's
    // owner at another address. Only the name is ever held back: an address that many names have failed from,
    // as a terminal server that a whole practice shares, still has every password of another name checked.
    std::optional<User> authenticate(const std::string& username, std::string_view password,
                                     const std::string& client_address) const;
    // How long a refused login from the address is to be held back before it is answered: long once many names
    // have failed from it, which slows a guesser down who tries a new name each time; else not at all.
    std::chrono::milliseconds refusal_hold_back(const std::string& client_address) const;

    // Null for an anonymous request. The account is read afresh once per request; the pointer lasts until the
    // request ends or its login changes. The request counts as a use of its login (User::count_use()).
    const User* current_user(web::Request& request) const;

    // Replaces any earlier login of the browser, a remembered one included. The login gets an id of its own, which
    // the account keeps among its open logins and the browser's cookies carry; a browser that holds an open login of
    // the same account keeps that one's id, so that a request it sent under its earlier cookie is still answered. A
    // hand-off's new login counts as unreturned until a request of its browser counts as a use, and is ended first
    // (User::open_login()).
    void login_user(web::Request& request, const User& user, Remember remember = Remember::no,
                    LoginOrigin origin = LoginOrigin::password) const;
    // Ends the login of this browser, its remembered login included, and no other login of the account: its id leaves
    // the account's open logins, so a copy of the cookies taken before the logout logs nobody in.
    void logout_user(web::Request& request) const;
    // Whether a mail with a reset link may go out now: the requests count as failed logins do, per client address
    // and per mail address, each on its own.
    bool may_send_reset_mail(const std::string& client_address, const std::string& email) const;

    // Keeps the login of this browser, remembered or not, after a password change has ended the account's logins.
    // `user` is the account as stored since.
    void renew_login(web::Request& request, const User& user) const;

    // The after-request hook that carries out what the two calls above mean for the remember cookie.
    void update_remember_cookie(web::Request& request, web::Response& response) const;

private:
    std::optional<User> load_user(std::string_view user_id) const;
    void count_use(const User& user, const std::string& login_id) const;
    std::optional<User> load_remembered_user(web::Request& request) const;
    void end_login(web::Request& request) const;

    const ConfigStore& config_;
    UserStore& users_;
    const std::string dummy_hash_;
    mutable LoginAttempts attempts_;
    mutable LoginAttempts address_attempts_;
    mutable LoginAttempts reset_mails_;
};

// How every route answers an error of a kind that it does not catch itself:
//
//   RuntimeErrorReadOnly   403, JSON with "status" "error", "message" and "detail"; logged as a warning
//   NotFoundError          404
//   PermissionError        403, as for a path outside an archive; logged as a warning
//   NotImplementedError    501
//   ValueError             400, showing the error's text, which says what in the request is malformed
//   BusyError              503, showing its text, with Retry-After
//   StaleReferenceError    archives_changed_answer()
//
// All but the first and the last are the standard error page. Any other error is logged and gives 500: so does a
// DataError, which says that an archive, a file or a peer gave malformed data, however much it reads like a bad
// request.
web::ErrorAnswers error_answers();

// The 409 answer with the error "patient_changed" to a page or a caller whose patient is no longer the one it was
// made for; a page reloads on it.
web::Response patient_changed_answer();

// What a page says, once and until it is read, when a save of the settings re-pointed or removed an archive that its
// patient or its search rows came from.
inline constexpr const char* ARCHIVES_CHANGED_MESSAGE =
    "Die Archiveinstellungen wurden geändert. Bitte suchen Sie den Patienten erneut.";

// The flash category of a message that stays until the user closes it.
inline constexpr const char* LASTING_FLASH = "alert";

// The same 409 when a save of the settings made the page's patient or reference stale: with the "reason"
// "archives_changed" and ARCHIVES_CHANGED_MESSAGE, on which a page leads to the search instead.
web::Response archives_changed_answer();

} // namespace tavrinox
