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
    // change ends them all. At most max_logins: a new one beyond them ends the least recently used.
    std::vector<std::string> login_ids{};
    static constexpr std::size_t max_logins = 64;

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
