// The user accounts in users.db.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/os/file.h"
#include "platform/sql/sqlite/database.h"
#include "platform/text/dates.h"

namespace tavrinox {

inline constexpr std::string_view ADMIN_ROLE = "Admin";

// One open login of an account: one browser's.
struct OpenLogin {
    std::string id;
    // When it was opened or last counted as used, in seconds since 1970; 0 when not known.
    std::int64_t counted_at = 0;
    // Opened by a single sign-on hand-off and not counted as used since: the browser that took it never came back.
    bool is_unreturned_handoff = false;
};

// A copy of one account. Changes reach the database only through UserStore.
struct User {
    std::int64_t id = 0;
    std::string username{};
    std::string password_hash{};
    std::string role = "Benutzer";
    std::optional<std::string> display_name{};
    std::optional<std::string> email{};
    std::optional<std::string> api_key{};
    std::optional<std::string> reset_token{};
    // In UTC.
    std::optional<text::DateTime> reset_token_created{};
    // Advanced by every password change: cookies of an older generation log nobody in.
    std::int64_t login_generation = 0;
    // The open logins, each a browser's own, least recently used first. A logout ends only its own; a password
    // change ends them all. At most max_logins: see open_login().
    std::vector<OpenLogin> logins{};
    static constexpr std::size_t max_logins = 64;
    // A request counts as a use of its login once this long after the last count, so that a browser at work costs
    // a write a minute at most.
    static constexpr std::int64_t seconds_between_counts = 60;

    bool has_login(std::string_view login_id) const;
    // Adds `login` as the most recently used. A login beyond max_logins ends another: an unreturned hand-off, the one
    // opened longest ago, when there is one, so that hand-offs whose browsers never come back end one another rather
    // than a workstation; otherwise the least recently used login.
    void open_login(OpenLogin login);
    // Counts a request of the login at `now` as a use, unless the last count is less than seconds_between_counts
    // ago: the login becomes the most recently used, and an unreturned hand-off no longer. Returns whether anything
    // changed, which then has to be stored.
    bool count_use(std::string_view login_id, std::int64_t now);
    void end_login(std::string_view login_id);

    std::string get_id() const { return std::to_string(id); }
    bool is_admin() const { return role == ADMIN_ROLE; }

    // Each takes a tenth of a second on purpose, so call them outside UserStore::update.
    void set_password(std::string_view password);
    bool check_password(std::string_view password) const;

    void generate_api_key();
};

class UsernameTakenError : public ValueError {
public:
    UsernameTakenError()
        : ValueError("Benutzername existiert bereits!")
    {
    }
};

// Thread-safe. Look-ups compare exactly and return the first match. An id is never given out twice, so the cookies
// of a deleted account cannot log in as a later one.
class UserStore {
public:
    // Creates the file and the table when they are missing, and migrates an older table.
    explicit UserStore(const os::Path& path);

    std::optional<User> find_by_id(std::int64_t id) const;
    std::optional<User> find_by_username(const std::string& username) const;
    // An empty text matches nobody in these three.
    std::optional<User> find_by_email(const std::string& email) const;
    std::optional<User> find_by_reset_token(const std::string& reset_token) const;
    std::optional<User> find_by_api_key(const std::string& api_key) const;
    std::vector<User> all() const;

    // Returns the account with its new id. Throws UsernameTakenError.
    User add(User user);

    // Reads the account, lets `change` alter it and stores it, all in one step that no other call interleaves with.
    // A change of the password advances the login generation, ends the open logins and the open reset link. Returns the
    // stored account, or nothing when there is none. When `change` throws, or the new name is taken
    // (UsernameTakenError), nothing is stored. `change` must not use the store.
    std::optional<User> update(std::int64_t id, const std::function<void(User&)>& change);

    // False when there is no such account.
    bool remove(std::int64_t id);

private:
    std::optional<User> find(std::string_view column, const std::string& value) const;
    void store(const User& user);

    mutable std::recursive_mutex mutex_;
    mutable sql::SqliteDatabase database_;
};

} // namespace tavrinox
