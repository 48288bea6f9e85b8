#include "core/models.h"

#include <gmock/gmock.h>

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
    EXPECT_THAT(first, testing::MatchesRegex("scrypt:32768:8:1\\$[A-Za-z0-9]{16}\\$[0-9a-f]{128}"));
    EXPECT_TRUE(user.check_password("Zähne"));
    EXPECT_TRUE(User{.password_hash = first}.check_password("Zähne"));

    user.generate_api_key();
    const auto first_key = user.api_key;
    user.generate_api_key();
    EXPECT_NE(user.api_key, first_key);
    EXPECT_THAT(*user.api_key, testing::MatchesRegex("[-_A-Za-z0-9]{43}"));
}

TEST(UserStore, MigratesAnOldTableAndNeverReusesAnId)
{
    const TemporaryFolder folder;
    sql::SqliteDatabase old(folder / "users.db");
    old.execute("CREATE TABLE user (id INTEGER NOT NULL PRIMARY KEY, username VARCHAR(80) NOT NULL UNIQUE, "
                "password_hash VARCHAR(120) NOT NULL, role VARCHAR(20) NOT NULL, display_name VARCHAR(120), "
                "email VARCHAR(120), api_key VARCHAR(64), reset_token VARCHAR(128))");
    old.execute("INSERT INTO user VALUES (7, 'anna', 'x', 'Techniker', NULL, '', NULL, NULL)");

    {
        UserStore users(folder / "users.db");
        EXPECT_FALSE(users.find_by_email(""));
        users.update(7, [](User& user) { user.reset_token_created = text::DateTime{2026, 1, 2, 3, 4, 5}; });
        EXPECT_EQ(old.execute("SELECT reset_token_created FROM user")[0][0], "2026-01-02 03:04:05.000000");
        EXPECT_TRUE(users.remove(7));
    }
    EXPECT_EQ(UserStore(folder / "users.db").add({.username = "bernd"}).id, 8);
}

TEST(UserStore, ATakenNameChangesNeitherAccount)
{
    const TemporaryFolder folder;
    UserStore users(folder / "users.db");
    const User anna = users.add({.username = "anna"});
    const User namesake = users.add({.username = "Anna"});
    EXPECT_THROW(users.add({.username = "anna"}), UsernameTakenError);
    EXPECT_THROW(users.update(namesake.id, [](User& user) { user.username = "anna"; }), UsernameTakenError);
    EXPECT_EQ(users.find_by_username("anna")->id, anna.id);
    EXPECT_EQ(users.find_by_id(namesake.id)->username, "Anna");
}

} // namespace
} // namespace tavrinox
