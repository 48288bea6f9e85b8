#include "core/models.h"

#include <fmt/format.h>

#include "platform/crypto/password.h"
#include "platform/crypto/random.h"
#include "platform/os/files.h"
#include "platform/text/numbers.h"
#include "platform/text/strings.h"

namespace tavrinox {
namespace {

using sql::SqliteDatabase;

constexpr std::string_view columns =
    "id, username, password_hash, role, display_name, email, api_key, reset_token, reset_token_created, "
    "login_generation, login_ids";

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
constexpr const char* note_used_ids = "INSERT OR IGNORE INTO used_user_id SELECT id FROM user";

// SQLite would create the file readable for everybody. Its journal takes the rights of the file.
os::Path created_privately(const os::Path& path)
{
    if (!os::path_exists(path))
        os::File::create(path, os::Access::owner_only);
    return path;
}

void add_missing_columns(SqliteDatabase& database)
{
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
    return text::parse_integer(cell.value()).value();
}

// The column holds them separated by blanks, and nothing where none was ever opened.
std::vector<std::string> login_ids(const std::string& column)
{
    std::vector<std::string> ids = text::split(column, " ");
    std::erase(ids, "");
    return ids;
}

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
        .login_ids = login_ids(record[10].value_or("")),
    };
}

} // namespace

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
        user->id = id;
        if (user->password_hash != password_hash) {
            ++user->login_generation;
            user->login_ids.clear();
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
    database_.execute(note_used_ids);
    return !database_.execute("DELETE FROM user WHERE id = ? RETURNING id", {std::to_string(id)}).empty();
}

std::optional<User> UserStore::find(std::string_view column, const std::string& value) const
{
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
    if (const auto namesake = find_by_username(user.username); namesake && namesake->id != user.id)
        throw UsernameTakenError();

    SqliteDatabase::Cell created;
    if (user.reset_token_created)
        created = text::format_datetime(*user.reset_token_created, "%Y-%m-%d %H:%M:%S.%f");
    database_.execute(fmt::format("REPLACE INTO user ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", columns),
                      {user.get_id(), user.username, user.password_hash, user.role, user.display_name, user.email,
                       user.api_key, user.reset_token, created, std::to_string(user.login_generation),
                       text::join(user.login_ids, " ")});
}

} // namespace tavrinox
