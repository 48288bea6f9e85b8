/*
 * Stores accounts in one SQLite table and hands them out as User copies. Single look-ups run
 * through find(), and to_user() turns rows into accounts; add() and update() both write through
 * store(), which replaces a whole row. The mutex is recursive because these two hold it while
 * store() looks up the name again. The open logins share one text column, whose order is also the
 * order of their last use. A second table remembers used ids and has to be filled before an id is
 * drawn or a row deleted.
 */
#include "core/models.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "platform/crypto/password.h"
#include "platform/crypto/random.h"
#include "platform/os/files.h"
#include "platform/text/numbers.h"
#include "platform/text/strings.h"

namespace tavrinox {
namespace {

using sql::SqliteDatabase;

// The order is a contract: to_user() reads the cells by position, 0 for id up to 10 for login_ids,
// and store() binds its values in the same order. A new column also needs a place in the table
// definition, in add_missing_columns() and among the placeholders of store().
constexpr std::string_view columns =
    "id, username, password_hash, role, display_name, email, api_key, reset_token, reset_token_created, "
    "login_generation, login_ids";

// Takes effect only where there is no such table yet. An existing one keeps its columns, so later
// additions must also be listed in add_missing_columns().
constexpr const char* user_table = R"(CREATE TABLE IF NOT EXISTS user (
    id INTEGER NOT NULL,
    username VARCHAR(80) NOT NULL,
    password_hash VARCHAR(120) NOT NULL,
    role VARCHAR(20) NOT NULL,
    display_name VARCHAR(120),
    email VARCHAR(120),
    api_key VARCHAR(64),
    reset_token VARCHAR(128),
    reset_token_created DATETIME,
    login_generation INTEGER NOT NULL DEFAULT 0,
    login_ids TEXT,
    PRIMARY KEY (id),
    UNIQUE (username)))";

// SQLite would give the id of a deleted last row to the next one, and AUTOINCREMENT cannot be added to an existing
// table. So a table of its own lists every id that has been in use.
constexpr const char* used_id_table = "CREATE TABLE IF NOT EXISTS used_user_id (id INTEGER PRIMARY KEY)";
// Can be run again at will, as ids already listed are skipped. It picks up rows that were in the
// table before the list existed.
constexpr const char* note_used_ids = "INSERT OR IGNORE INTO used_user_id SELECT id FROM user";

// SQLite would create the file readable for everybody. Its journal takes the rights of the file.
os::Path created_privately(const os::Path& path)
{
    // Must happen before SQLite opens the path, which is why the constructor calls this in its
    // initializer. An existing file keeps its rights.
    if (!os::path_exists(path))
        os::File::create(path, os::Access::owner_only);
    return path;
}

void add_missing_columns(SqliteDatabase& database)
{
    // SQLite adds a NOT NULL column to an existing table only with a default, so the 0 is
    // required; it also fills the older rows.
    for (const auto& [name, type] : {std::pair{"reset_token", "VARCHAR(128)"},
                                     {"reset_token_created", "DATETIME"},
                                     {"login_generation", "INTEGER NOT NULL DEFAULT 0"},
                                     {"login_ids", "TEXT"}}) {
        if (database.execute("SELECT 1 FROM pragma_table_info('user') WHERE name = ?", {name}).empty())
            database.execute(fmt::format("ALTER TABLE user ADD COLUMN {} {}", name, type));
    }
}

std::int64_t to_id(const SqliteDatabase::Cell& cell)
{
    // Throws on NULL or on text that is no number, so a broken cell never passes as id 0.
    return text::parse_integer(cell.value()).value();
}

// The column holds them separated by blanks, and nothing where none was ever opened. Each is "<id>.<counted at>",
// followed by ".sso" for an unreturned hand-off; an id alone, as written before, was never counted.
constexpr std::string_view handoff_mark = "sso";

// "a1.1700000000.sso b2" gives a1, counted at 1700000000 and an unreturned hand-off, then b2 with
// a count of 0. Empty entries are skipped, so an empty column gives no logins.
std::vector<OpenLogin> logins_of(const std::string& column)
{
    std::vector<OpenLogin> logins;
    for (const std::string& entry : text::split(column, " ")) {
        const std::vector<std::string> parts = text::split(entry, ".");
        if (parts.empty() || parts[0].empty())
            continue;
        logins.push_back({.id = parts[0],
                          .counted_at = parts.size() > 1 ? text::parse_integer(parts[1]).value_or(0) : 0,
                          .is_unreturned_handoff = parts.size() > 2 && parts[2] == handoff_mark});
    }
    return logins;
}

// The reverse of logins_of(), keeping the order. The time is written even when unknown, so b2
// becomes "b2.0". An id must contain neither a blank nor a dot, or it would be read back in
// pieces.
std::string logins_column(const std::vector<OpenLogin>& logins)
{
    std::vector<std::string> entries;
    for (const OpenLogin& login : logins) {
        entries.push_back(fmt::format("{}.{}{}", login.id, login.counted_at,
                                      login.is_unreturned_handoff ? fmt::format(".{}", handoff_mark) : ""));
    }
    return text::join(entries, " ");
}

// NULL becomes an empty text in the mandatory fields and stays absent in the optional ones. A
// generation that cannot be read counts as 0.
User to_user(const SqliteDatabase::Record& record)
{
    return {
        .id = to_id(record[0]),
        .username = record[1].value_or(""),
        .password_hash = record[2].value_or(""),
        .role = record[3].value_or(""),
        .display_name = record[4],
        .email = record[5],
        .api_key = record[6],
        .reset_token = record[7],
        .reset_token_created = record[8] ? text::parse_iso_datetime(*record[8]) : std::nullopt,
        .login_generation = text::parse_integer(record[9].value_or("0")).value_or(0),
        .logins = logins_of(record[10].value_or("")),
    };
}

} // namespace

bool User::has_login(std::string_view login_id) const
{
    return std::ranges::find(logins, login_id, &OpenLogin::id) != logins.end();
}

void User::open_login(OpenLogin login)
{
    // Opening an id again moves it to the end instead of listing it twice.
    end_login(login.id);
    logins.push_back(std::move(login));
    // A loop, because the column may hold more than the limit when it is read. With 65 entries,
    // one goes: the first hand-off among the 64 older ones, or else the very first entry.
    while (logins.size() > max_logins) {
        // The one just opened is last, and is not ended for itself.
        const auto others_end = logins.end() - 1;
        const auto handoff = std::find_if(logins.begin(), others_end, std::mem_fn(&OpenLogin::is_unreturned_handoff));
        logins.erase(handoff != others_end ? handoff : logins.begin());
    }
}

bool User::count_use(std::string_view login_id, std::int64_t now)
{
    const auto found = std::ranges::find(logins, login_id, &OpenLogin::id);
    // After 59 seconds nothing is counted, after 60 it is. A login with an unknown time, 0, is
    // counted at its next request. If the clock was set back, the difference is negative and
    // nothing is counted until it catches up.
    if (found == logins.end() || now - found->counted_at < seconds_between_counts)
        return false;
    OpenLogin used = std::move(*found);
    // Moving the entry to the end keeps the list in order of use, on which open_login() relies to
    // find the oldest.
    logins.erase(found);
    used.counted_at = now;
    used.is_unreturned_handoff = false;
    logins.push_back(std::move(used));
    return true;
}

// Does nothing for an unknown id. `login_id` must not point into an entry of `logins`, since
// entries are moved while they are compared.
void User::end_login(std::string_view login_id)
{
    std::erase_if(logins, [&](const OpenLogin& login) { return login.id == login_id; });
}

// Changes just the hash of this copy. The generation, logins and reset link follow in
// UserStore::update(), which notices that the hash differs.
void User::set_password(std::string_view password)
{
    password_hash = crypto::hash_password(password);
}

bool User::check_password(std::string_view password) const
{
    return crypto::verify_password(password_hash, password);
}

void User::generate_api_key()
{
    api_key = crypto::random_token(32);
}

UserStore::UserStore(const os::Path& path)
    : database_(created_privately(path))
{
    // The steps build on each other: the columns need the user table, and noting the ids needs
    // both tables.
    database_.transaction([this] {
        database_.execute(user_table);
        add_missing_columns(database_);
        database_.execute(used_id_table);
        database_.execute(note_used_ids);
    });
}

std::optional<User> UserStore::find_by_id(std::int64_t id) const
{
    return find("id", std::to_string(id));
}

std::optional<User> UserStore::find_by_username(const std::string& username) const
{
    return find("username", username);
}

std::optional<User> UserStore::find_by_email(const std::string& email) const
{
    return email.empty() ? std::nullopt : find("email", email);
}

std::optional<User> UserStore::find_by_reset_token(const std::string& reset_token) const
{
    return reset_token.empty() ? std::nullopt : find("reset_token", reset_token);
}

std::optional<User> UserStore::find_by_api_key(const std::string& api_key) const
{
    // An account without a key may hold an empty text instead of NULL, and would otherwise match a
    // request without a key.
    return api_key.empty() ? std::nullopt : find("api_key", api_key);
}

std::vector<User> UserStore::all() const
{
    const std::scoped_lock lock(mutex_);
    std::vector<User> users;
    for (const auto& record : database_.execute(fmt::format("SELECT {} FROM user ORDER BY id", columns)))
        users.push_back(to_user(record));
    return users;
}

User UserStore::add(User user)
{
    const std::scoped_lock lock(mutex_);
    database_.transaction([&] {
        // Ids in the user table must be listed before a new one is drawn. Otherwise the new id
        // could be that of an existing account, whose row store() would replace. With 1, 2 and 3
        // listed and 3 deleted, the next is 4. Any id the caller set is overwritten.
        database_.execute(note_used_ids);
        user.id = to_id(database_.execute("INSERT INTO used_user_id DEFAULT VALUES RETURNING id").at(0).at(0));
        store(user);
    });
    return user;
}

std::optional<User> UserStore::update(std::int64_t id, const std::function<void(User&)>& change)
{
    const std::scoped_lock lock(mutex_);
    std::optional<User> user;
    database_.transaction([&] {
        user = find_by_id(id);
        if (!user)
            return;
        const std::string password_hash = user->password_hash;
        change(*user);
        // `change` has the whole account in hand; restoring the id keeps store() from replacing
        // the row of another one.
        user->id = id;
        // Runs after `change`, so a login or reset token that it set together with a new password
        // is dropped too.
        if (user->password_hash != password_hash) {
            ++user->login_generation;
            user->logins.clear();
            user->reset_token.reset();
            user->reset_token_created.reset();
        }
        store(*user);
    });
    return user;
}

bool UserStore::remove(std::int64_t id)
{
    const std::scoped_lock lock(mutex_);
    // Before the delete, since afterwards the id could no longer be read from the table.
    database_.execute(note_used_ids);
    return !database_.execute("DELETE FROM user WHERE id = ? RETURNING id", {std::to_string(id)}).empty();
}

std::optional<User> UserStore::find(std::string_view column, const std::string& value) const
{
    // The column name becomes part of the SQL, so it must be a fixed name from this class, never
    // input; the value is bound. An id bound as text still matches, as SQLite compares it with an
    // INTEGER column numerically. Emails need not be unique, and the lowest id wins.
    const std::string query = fmt::format("SELECT {} FROM user WHERE {} = ? ORDER BY id LIMIT 1", columns, column);
    std::unique_lock lock(mutex_);
    const auto records = database_.execute(query, {value});
    lock.unlock();
    if (records.empty())
        return std::nullopt;
    return to_user(records.front());
}

void UserStore::store(const User& user)
{
    // REPLACE deletes any row that conflicts with a unique column. Without this check, saving
    // account 5 under the name of account 2 would delete account 2. Finding the account itself is
    // the normal case of an update.
    if (const auto namesake = find_by_username(user.username); namesake && namesake->id != user.id)
        throw UsernameTakenError();

    SqliteDatabase::Cell created;
    // Stays NULL without a time. The text has to remain readable for parse_iso_datetime() in
    // to_user().
    if (user.reset_token_created)
        created = text::format_datetime(*user.reset_token_created, "%Y-%m-%d %H:%M:%S.%f");
    database_.execute(fmt::format("REPLACE INTO user ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", columns),
                      {user.get_id(), user.username, user.password_hash, user.role, user.display_name, user.email,
                       user.api_key, user.reset_token, created, std::to_string(user.login_generation),
                       logins_column(user.logins)});
}

} // namespace tavrinox
