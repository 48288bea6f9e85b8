/*
 * Checks the accounts: password hashes, API keys, the table that stores users and the list of open
 * logins. The User tests work on objects in memory, while the UserStore tests write a database in
 * a temporary folder, some of them starting from a table with fewer columns that the store has to
 * bring up to date. Open logins are kept in order of use, and that order decides which one ends
 * when the list is full.
 */
#include "core/models.h"

#include <gmock/gmock.h>

#include "tests/unit/support/members.h"
#include "tests/unit/support/temporary_folder.h"

namespace tavrinox {
namespace {

TEST(User, VerifiesHashesMadeElsewhere)
{
    // Made with Python's hashlib.
    const char* hashes[] = {
        "scrypt:32768:8:1$abcdefghijklmnop$"
        "da92f5ce4d80b83f27c24762df45eaf49490c8c16f619c888e98772a9e526a6452aa5c2237637cf79e04b14630142dfc003d064a8142f9"
        "b00b5cd78ab415fc66",
        "pbkdf2:sha256:600000$salt$7ed68a6a15b93d1eb2d287016ea9036b4ea0c024bc531825af30ed6d1b7fa4a1",
        "pbkdf2:sha1:1000$salt$c00ed6177a0305e1ecbe3f80916059b89d8da5b1",
    };
    for (const char* hash : hashes) {
        EXPECT_TRUE(User{.password_hash = hash}.check_password("Zähne")) << hash;
        EXPECT_FALSE(User{.password_hash = hash}.check_password("Zahne")) << hash;
    }
    // Text without the "$" parts just fails to match, even against itself. A well-formed hash with
    // an unknown method throws instead.
    EXPECT_FALSE(User{.password_hash = "plain"}.check_password("plain"));
    EXPECT_THROW(User{.password_hash = "md5$salt$00"}.check_password(""), ValueError);
}

TEST(User, HashesWithAFreshSaltAndIssuesUrlSafeKeys)
{
    User user;
    user.set_password("Zähne");
    const std::string first = user.password_hash;
    user.set_password("Zähne");
    EXPECT_NE(user.password_hash, first);
    // The 128 hex digits are a 64-byte digest. The pattern has to match the whole string, so the
    // lengths are checked too.
    EXPECT_THAT(first, testing::MatchesRegex("scrypt:32768:8:1\\$[A-Za-z0-9]{16}\\$[0-9a-f]{128}"));
    EXPECT_TRUE(user.check_password("Zähne"));
    EXPECT_TRUE(User{.password_hash = first}.check_password("Zähne"));

    user.generate_api_key();
    const auto first_key = user.api_key;
    user.generate_api_key();
    EXPECT_NE(user.api_key, first_key);
    // 43 characters are what 32 bytes take in URL-safe base64 without padding.
    EXPECT_THAT(*user.api_key, testing::MatchesRegex("[-_A-Za-z0-9]{43}"));
}

// Makes the user table as an earlier version did: the columns that every version has, then `later_columns`; and
// stores `row` in it.
void write_old_user_table(sql::SqliteDatabase& database, const std::string& later_columns, const std::string& row)
{
    // later_columns is pasted right after the last column and so has to be empty or begin with a
    // comma. row is inserted without column names and needs one value for each column, in order.
    database.execute("CREATE TABLE user (id INTEGER NOT NULL PRIMARY KEY, username VARCHAR(80) NOT NULL UNIQUE, "
                     "password_hash VARCHAR(120) NOT NULL, role VARCHAR(20) NOT NULL, display_name VARCHAR(120), "
                     "email VARCHAR(120), api_key VARCHAR(64), reset_token VARCHAR(128)"
                     + later_columns + ")");
    database.execute("INSERT INTO user VALUES (" + row + ")");
}

TEST(UserStore, MigratesAnOldTableAndNeverReusesAnId)
{
    const TemporaryFolder folder;
    sql::SqliteDatabase old(folder / "users.db");
    write_old_user_table(old, "", "7, 'anna', 'x', 'Techniker', NULL, '', NULL, NULL");

    {
        UserStore users(folder / "users.db");
        // The stored row has an empty email, yet searching for an empty one must not find it.
        EXPECT_FALSE(users.find_by_email(""));
        users.update(7, [](User& user) { user.reset_token_created = text::DateTime{2026, 1, 2, 3, 4, 5}; });
        // Read through the second connection, which shows that the added column is in the file and
        // how a time is written, with six digits of fraction.
        EXPECT_EQ(old.execute("SELECT reset_token_created FROM user")[0][0], "2026-01-02 03:04:05.000000");
        EXPECT_TRUE(users.remove(7));
    }
    // The table is empty by now, and SQLite alone would start again at 1 for such a key. Getting 8
    // after reopening means that the highest id used is remembered in the database.
    EXPECT_EQ(UserStore(folder / "users.db").add({.username = "bernd"}).id, 8);
}

TEST(UserStore, ATakenNameChangesNeitherAccount)
{
    const TemporaryFolder folder;
    UserStore users(folder / "users.db");
    const User anna = users.add({.username = "anna"});
    const User namesake = users.add({.username = "Anna"});
    EXPECT_THROW(users.add({.username = "anna"}), UsernameTakenError);
    // The change is made on the user passed to the function; when the name is taken, nothing of it
    // reaches the table, as the last line shows.
    EXPECT_THROW(users.update(namesake.id, [](User& user) { user.username = "anna"; }), UsernameTakenError);
    EXPECT_EQ(users.find_by_username("anna")->id, anna.id);
    EXPECT_EQ(users.find_by_id(namesake.id)->username, "Anna");
}

std::vector<std::string> ids(const User& user)
{
    // The ids come in the order of the list, with the least recently used login first.
    return members(user.logins, &OpenLogin::id);
}

TEST(User, HandOffsWhoseBrowsersNeverComeBackEndOneAnotherBeforeAnyOtherLogin)
{
    User account;
    // One ordinary login and 63 hand-offs fill the list to its limit of 64.
    account.open_login({.id = "empfang", .counted_at = 1000});
    for (int index = 0; index < 63; ++index)
        account.open_login({.id = "sso" + std::to_string(index), .counted_at = 1001, .is_unreturned_handoff = true});
    // One hand-off's browser comes back after its first minute: it is a workstation like any other from then on.
    EXPECT_FALSE(account.count_use("sso0", 1060));
    EXPECT_TRUE(account.count_use("sso0", 1061));
    for (int index = 0; index < 100; ++index)
        account.open_login({.id = "neu" + std::to_string(index), .counted_at = 2000, .is_unreturned_handoff = true});
    EXPECT_EQ(account.logins.size(), User::max_logins);
    EXPECT_TRUE(account.has_login("empfang"));
    EXPECT_TRUE(account.has_login("sso0"));
    EXPECT_TRUE(account.has_login("neu99"));
    // Two of the 64 places stay with "empfang" and "sso0". The other 62 go to the newest
    // hand-offs, neu38 to neu99, so neu37 is the last to have ended.
    EXPECT_FALSE(account.has_login("neu37"));

    // Without unreturned hand-offs, the least recently used login ends; a new hand-off never ends itself, and is the
    // first to end for the next login.
    User busy;
    for (int index = 0; index < 64; ++index)
        busy.open_login({.id = "platz" + std::to_string(index), .counted_at = 1000 + index});
    // Counting a use moves platz0 from the front of the list to its end and sets its time to 1100,
    // which makes 1159 too early for the next one.
    EXPECT_TRUE(busy.count_use("platz0", 1100));
    EXPECT_FALSE(busy.count_use("platz0", 1159));
    // The list is full and has no other hand-off, so platz1, now at the front, ends. That leaves
    // platz0 and sso in the last two places.
    busy.open_login({.id = "sso", .counted_at = 1200, .is_unreturned_handoff = true});
    EXPECT_EQ(ids(busy).at(62), "platz0");
    EXPECT_EQ(ids(busy).at(63), "sso");
    // This login ends sso, though older logins are in the list. The next one finds no hand-off
    // left and ends platz2, so the list then begins with platz3.
    busy.open_login({.id = "platz64", .counted_at = 1201});
    busy.open_login({.id = "platz65", .counted_at = 1202});
    const std::vector<std::string> order = ids(busy);
    EXPECT_THAT(std::vector(order.begin(), order.begin() + 2), testing::ElementsAre("platz3", "platz4"));
    EXPECT_THAT(std::vector(order.end() - 3, order.end()), testing::ElementsAre("platz0", "platz64", "platz65"));
}

TEST(UserStore, KeepsEachLoginsLastUseAndWhetherItIsAnUnreturnedHandOff)
{
    const TemporaryFolder folder;
    {
        sql::SqliteDatabase old(folder / "users.db");
        // As written before logins were counted.
        write_old_user_table(old, ", login_ids TEXT", "1, 'anna', 'x', 'Benutzer', NULL, NULL, NULL, NULL, 'a-1 b_2'");
    }
    UserStore users(folder / "users.db");
    users.update(1, [](User& user) {
        // An id without a time reads as last counted at 0, so any present-day use counts and moves
        // a-1 behind b_2.
        EXPECT_TRUE(user.count_use("a-1", 5000));
        user.open_login({.id = "c3", .counted_at = 5001, .is_unreturned_handoff = true});
    });
    const User stored = users.find_by_id(1).value();
    // An assertion and not an expectation, since the lines below index into the list.
    ASSERT_EQ(stored.logins.size(), 3U);
    EXPECT_THAT(ids(stored), testing::ElementsAre("b_2", "a-1", "c3"));
    EXPECT_EQ(stored.logins[0].counted_at, 0);
    EXPECT_EQ(stored.logins[1].counted_at, 5000);
    EXPECT_FALSE(stored.logins[1].is_unreturned_handoff);
    EXPECT_TRUE(stored.logins[2].is_unreturned_handoff);
}

} // namespace
} // namespace tavrinox
