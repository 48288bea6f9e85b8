/*
 * Checks how the configuration is found, completed, saved and read into typed settings. The store
 * tests work on a real temporary folder: they open a ConfigStore, change the files or save through
 * begin_save(), then look at the running snapshot, at the files or at what a second store reads.
 * The Config tests need no files, since they build a Config straight from JSON and ask it for
 * server, voice, mail and logging values.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/os/files.h"
#include "platform/text/strings.h"
#include "tests/unit/support/temporary_folder.h"

namespace tavrinox {
namespace {

class ConfigFiles : public testing::Test {
protected:
    ConfigFiles() { std::filesystem::create_directories(places_.ORVANIS_4_WEB_DIR); }

    // The order of these members matters: places_ and local_file_ are both built from folder_, so
    // it has to be declared first.
    TemporaryFolder folder_;
    Paths places_{folder_.path(), folder_ / "data"};
    os::Path local_file_ = folder_ / "config.json";
};

TEST_F(ConfigFiles, TheDefaultsAreCreatedBesideTheProgramAndThatFileWins)
{
    // The temporary store is gone after this line, so the second one below can get the same key
    // only from what the first left on disk.
    const std::string key = ConfigStore(places_).current()->secret_key();
    EXPECT_FALSE(os::path_exists(places_.CONFIG_FILE));

    os::write_file_atomically(places_.CONFIG_FILE, "{}");
    EXPECT_EQ(ConfigStore(places_).current()->secret_key(), key);
    // Still "{}": the file that lost was not filled up with defaults, unlike the one in the next
    // test, where no file lies beside the program.
    EXPECT_EQ(os::read_file(places_.CONFIG_FILE), "{}");
}

TEST_F(ConfigFiles, AFileThatLacksADefaultGetsItAfterItsOwnKeysAndKeepsEverythingElse)
{
    // An extra key, a list in place of a section, an extra section, and LOGGING without BACKUP_COUNT.
    os::write_file_atomically(places_.CONFIG_FILE, R"({
    "EXTRA": {"A": 1},
    "MAIL": ["an", "admin"],
    "APP": {"SECRET_KEY": "k", "NOTE": "Bär"},
    "LOGGING": {"MAX_BYTES": 1000, "LEVEL": "debug"}
})");
    const Json data = ConfigStore(places_).current()->data;
    EXPECT_EQ(data["MAIL"], Json::array({"an", "admin"}));
    // LEVEL comes out ahead of MAX_BYTES although the file has them the other way round, and the
    // missing BACKUP_COUNT is filled in with 5.
    EXPECT_EQ(data["LOGGING"].dump(), R"({"LEVEL":"debug","MAX_BYTES":1000,"BACKUP_COUNT":5})");
    std::vector<std::string> sections;
    for (const auto& [name, value] : data.items())
        sections.push_back(name);
    // MAIL keeps its list although a section is expected there, and EXTRA moves from the first
    // place in the file to the last.
    EXPECT_EQ(sections,
              (std::vector<std::string>{"DATA_SOURCES", "MAIL", "APP", "SERVER", "SSL", "VOICE", "LOGGING", "INFO",
                                        "EXTRA"}));

    // Rewritten where it was found, with two spaces and escaped umlauts.
    EXPECT_FALSE(os::path_exists(local_file_));
    const std::string file = os::read_file(places_.CONFIG_FILE);
    EXPECT_EQ(text::parse_json(file), data);
    EXPECT_TRUE(text::contains(
        file, "\n  \"APP\": {\n    \"DEBUG\": false,\n    \"SECRET_KEY\": \"k\",\n    \"NOTE\": \"B\\u00e4r\"\n  }"))
        << file;
}

TEST_F(ConfigFiles, AnUnreadableFileIsKeptUntilASaveHasCopiedIt)
{
    // The comma before the last brace makes this invalid JSON, so the store has to start from
    // defaults, here port 5000.
    const std::string broken = R"({"DATA_SOURCES": {"orvanis": {},}})";
    os::write_file_atomically(local_file_, broken);
    ConfigStore store(places_);
    EXPECT_EQ(store.current()->section("SERVER")["PORT"], 5000);
    EXPECT_EQ(os::read_file(local_file_), broken);

    // This snapshot is held across the save. A save puts a new configuration in place and leaves
    // the old one unchanged for whoever still reads it.
    const auto before = store.current();
    store.begin_save().write_section("INFO", {{"PRAXIS", "Dr. Öz"}});
    EXPECT_EQ(before->section("INFO")["PRAXIS"], "Zahnarztpraxis");
    EXPECT_EQ(ConfigStore(places_).current()->data, store.current()->data);

    // The type is tested first so that the data folder, which lies in the same directory, is never
    // read as a file.
    const auto is_copy = [&](const auto& entry) { return entry.is_regular_file() && os::read_file(entry) == broken; };
    // Exactly one match means that the save replaced config.json and left a single copy of the
    // broken text next to it.
    EXPECT_EQ(std::ranges::count_if(std::filesystem::directory_iterator(folder_.path()), is_copy), 1);
}

TEST_F(ConfigFiles, AFailedWriteLeavesTheRunningConfigurationAlone)
{
    ConfigStore store(places_);
    // With the whole folder gone the save has nowhere to write. The new value may become current
    // only after the write has worked, so "Neu" must not show up below.
    std::filesystem::remove_all(folder_.path());
    EXPECT_THROW(store.begin_save().write_config({{"INFO", {{"PRAXIS", "Neu"}}}}), RuntimeError);
    EXPECT_EQ(store.current()->section("INFO")["PRAXIS"], "Zahnarztpraxis");
}

TEST_F(ConfigFiles, RuntimeEntriesOutliveSavesButNeverReachTheFile)
{
    ConfigStore store(places_);
    store.set_runtime_entry("CURRENT_VERSION", "1.2.3-4-gabcdef0");
    // Both kinds of save are tried, since each makes a new current configuration and has to carry
    // the runtime entries over.
    store.begin_save().write_section("INFO", {{"PRAXIS", "Neu"}});
    store.begin_save().write_secret("MAIL_PASSWORD", "geheim");
    EXPECT_EQ(store.current()->runtime["CURRENT_VERSION"], "1.2.3-4-gabcdef0");
    EXPECT_EQ(store.current()->mail_password(), "geheim");
    EXPECT_FALSE(text::contains(os::read_file(local_file_) + os::read_file(places_.SECRETS_FILE), "CURRENT_VERSION"));
}

TEST(Config, PortsAndThreadsAreWholeNumbersInRangeOrTheDefaults)
{
    // Two ways of lacking a port: a section without the key, and a section that is a string and
    // not an object. Both give the default and no error.
    const Config absent{.data = {{"SERVER", {{"HOST", "x"}}}, {"VOICE", "an"}}};
    EXPECT_EQ(absent.server().port, DEFAULT_SERVER_PORT);
    EXPECT_EQ(absent.server().threads, DEFAULT_SERVER_THREADS);
    EXPECT_EQ(absent.voice_port(), DEFAULT_VOSK_WEBSOCKET_PORT);
    EXPECT_FALSE(absent.voice_enabled());

    // Digits in a string count as a number, and 1 and 65535 are the ends of the accepted ranges.
    const Config stated{.data = {{"SERVER", {{"PORT", "8443"}, {"THREADS", 1}}}, {"VOICE", {{"PORT", 65535}}}}};
    EXPECT_EQ(stated.server().port, 8443);
    EXPECT_EQ(stated.server().threads, 1);
    EXPECT_EQ(stated.voice_port(), 65535);

    // A key that is present but unusable is an error, even when its value is null; only an absent
    // key takes the default. The message shows the value as JSON, which is why "https" keeps its
    // quotes and null has none.
    const std::pair<Json, std::string> refused[] = {
        {{{"SERVER", {{"PORT", 0}}}}, "SERVER.PORT muss eine ganze Zahl von 1 bis 65535 sein, nicht 0."},
        {{{"SERVER", {{"PORT", 65536}}}}, "SERVER.PORT muss eine ganze Zahl von 1 bis 65535 sein, nicht 65536."},
        {{{"SERVER", {{"PORT", "https"}}}}, R"(SERVER.PORT muss eine ganze Zahl von 1 bis 65535 sein, nicht "https".)"},
        {{{"SERVER", {{"THREADS", 0}}}}, "SERVER.THREADS muss eine ganze Zahl von 1 bis 2147483647 sein, nicht 0."},
        {{{"SERVER", {{"PORT", nullptr}}}}, "SERVER.PORT muss eine ganze Zahl von 1 bis 65535 sein, nicht null."},
    };
    for (const auto& [data, message] : refused) {
        const Config config{.data = data};
        try {
            config.server();
            ADD_FAILURE() << data;
        } catch (const ValueError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
    try {
        // Leading digits are not enough: the whole string has to be a number, so this does not
        // become 8765.
        Config{.data = {{"VOICE", {{"PORT", "8765a"}}}}}.voice_port();
        ADD_FAILURE() << "8765a was taken for a port";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), R"(VOICE.PORT muss eine ganze Zahl von 1 bis 65535 sein, nicht "8765a".)");
    }
}

TEST(Config, TheMailSettingsFillInWhatTheSectionLacks)
{
    using net::SmtpSecurity;
    struct Case {
        Json mail;
        std::int64_t port;
        SmtpSecurity security;
        std::string sender_name;
    };
    // Mail settings never refuse these values, unlike the server's. A null port gives 587 and
    // 465.9 is cut to 465. An absent sender name takes the default, while an empty or null one
    // stays empty. SSL wins over STARTTLS when both are set, and the string "0" still counts as
    // switched on.
    const Case cases[] = {
        {nullptr, 587, SmtpSecurity::starttls, "Orvanis 4 Web"},
        {"an", 587, SmtpSecurity::starttls, "Orvanis 4 Web"},
        {{{"SMTP_PORT", nullptr}, {"DEFAULT_SENDER_NAME", ""}}, 587, SmtpSecurity::starttls, ""},
        {{{"SMTP_PORT", "25"}, {"STARTTLS", false}, {"DEFAULT_SENDER_NAME", nullptr}}, 25, SmtpSecurity::none, ""},
        {{{"SMTP_PORT", 465.9}, {"SSL", true}, {"STARTTLS", true}}, 465, SmtpSecurity::implicit_tls, "Orvanis 4 Web"},
        {{{"STARTTLS", "0"}, {"DEFAULT_SENDER_NAME", "Praxis"}}, 587, SmtpSecurity::starttls, "Praxis"},
    };
    for (const Case& c : cases) {
        // A null case stands for a configuration without a MAIL section, not for a section whose
        // value is null.
        const Config config{.data = c.mail.is_null() ? Json::object() : Json{{"MAIL", c.mail}}};
        const MailSettings mail = config.mail();
        EXPECT_EQ(std::tie(mail.port, mail.security, mail.sender_name), std::tie(c.port, c.security, c.sender_name))
            << c.mail;
        EXPECT_EQ(mail.host + mail.username + mail.sender, "") << c.mail;
    }
    const MailSettings stated = Config{.data = {{"MAIL",
                                                 {{"SMTP_HOST", "smtp.example.org"},
                                                  {"USERNAME", "praxis"},
                                                  {"DEFAULT_SENDER", "praxis@example.org"}}}}}
                                    .mail();
    EXPECT_EQ(std::tie(stated.host, stated.username, stated.sender),
              std::make_tuple("smtp.example.org", "praxis", "praxis@example.org"));
}

TEST(Config, AnUnreadableLoggingEntryTakesItsDefault)
{
    const LoggingSettings absent = Config{}.logging();
    EXPECT_EQ(std::tie(absent.level, absent.max_bytes, absent.backup_count),
              std::make_tuple(logging::Level::info, 10485760, 5));
    // "viel" falls back to 10485760 (10 * 1024 * 1024) without an exception, while "2" is read as
    // a number. One bad entry does not cost the others their stated values.
    const LoggingSettings stated =
        Config{.data = {{"LOGGING", {{"LEVEL", "debug"}, {"MAX_BYTES", "viel"}, {"BACKUP_COUNT", "2"}}}}}.logging();
    EXPECT_EQ(std::tie(stated.level, stated.max_bytes, stated.backup_count),
              std::make_tuple(logging::Level::debug, 10485760, 2));
}

} // namespace
} // namespace tavrinox
