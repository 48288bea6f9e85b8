#include <fmt/format.h>

#include "platform/errors.h"
#include "tests/unit/support/scripted_archives.h"

namespace tavrinox {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

using SourceSettings = RegistryTest;

TEST_F(SourceSettings, BlankFieldsTakeTheirDefaults)
{
    const Json config = Json::parse(R"({"BLANK": "", "NULL": null, "ZERO": 0, "WORD": "x", "DB": {"PORT": "1433"}})");

    EXPECT_EQ(setting_int(config, "DB.PORT", 5), 1433);
    EXPECT_EQ(setting_int(config, "ZERO", 5), 0);
    EXPECT_THROW(setting_int(config, "WORD", 5), ValueError);
    for (const char* key : {"BLANK", "NULL", "MISSING", "WORD.PORT"}) {
        EXPECT_EQ(setting_int(config, key, 5), 5) << key;
        EXPECT_EQ(setting_text(config, key, "default"), "default") << key;
    }
    EXPECT_TRUE(setting_flag(config, "DB.MISSING", true));
    EXPECT_FALSE(setting_flag(config, "BLANK", true));
}

TEST(SourceSetting, ZeroAndEveryEmptyValueMeanTheDefaultOfANonzeroNumber)
{
    const Json config = Json::parse(
        R"({"ZERO": 0, "ZERO_TEXT": "0", "OFF": false, "LIST": [], "BLANK": "", "NEGATIVE": -3, "PORT": "8093"})");

    for (const char* key : {"ZERO", "ZERO_TEXT", "OFF", "LIST", "BLANK", "MISSING"})
        EXPECT_EQ(setting_nonzero_int(config, key, 5), 5) << key;
    EXPECT_EQ(setting_nonzero_int(config, "NEGATIVE", 5), -3);
    EXPECT_EQ(setting_nonzero_int(config, "PORT", 5), 8093);
    EXPECT_THROW(setting_nonzero_int({{"PORT", "bald"}}, "PORT", 5), ValueError);
}

TEST_F(SourceSettings, TypeThatCannotBeBuiltIsLeftOutOfTheForms)
{
    start({{"A", entry("a", {{"LABEL", "Alt"}, {"ENABLED", false}})}, {"broken", Json::object()}});

    Json types;
    EXPECT_THAT(log_of([&] { types = registry_->get_available_source_types(); }),
                HasSubstr("Datenquellen-Typ 'broken' konnte nicht geladen werden: kaputt"));
    EXPECT_THAT(column({types.begin(), types.end()}, "image_icon"),
                ElementsAre("/data-sources/icon/scripted", "/data-sources/icon/other"));
    EXPECT_EQ(registry_->get_settings_schemas()["other"].dump(),
              R"({"title":"Scripted","icon":"fa-solid fa-database","fields":[],"type":"other","instance_key":null})");
    EXPECT_EQ(
        registry_->get_settings_schemas_only_configured().dump(),
        R"({"a":{"title":"Alt","icon":"fa-solid fa-database","fields":[],"type":"scripted","instance_key":"a"}})");

    const std::string message = "Datenquelle 'broken' vom Typ 'broken' konnte nicht geladen werden: kaputt";
    EXPECT_THAT(registry_->validate_source_settings("Broken", Json::object()).errors, ElementsAre(message));
    EXPECT_EQ(Json(registry_->test_source_settings("Broken", Json::object())),
              Json({{"success", false}, {"message", message}, {"errors", {"kaputt"}}, {"warnings", Json::array()}}));
}

TEST_F(SourceSettings, ConnectionTestLeavesTheLiveSourceAloneButUsesItsType)
{
    c_.is_online = false;
    start();

    const ConnectionTestResult result = registry_->test_source_settings("A", entry("c", {{"TYPE", "other"}}));

    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "scripted");
    EXPECT_EQ(registry_->get_status()["a"]["available"], true);
    EXPECT_EQ(registry_->get_image_stream("a::x").stream.read(), "a/x");
    EXPECT_EQ(registry_->test_source_settings("new", entry("b", {{"TYPE", "other"}})).message, "other");
}

TEST(SecretMasking, EverySecretOfASourceIsMaskedWhereverItStands)
{
    const Json config = {{"KEYVAULT_PASSWORD", "pw"},
                         {"GITEA_TOKEN", "pw-token"},
                         {"PORT", 1099},
                         {"DATABASE", {{"PWD", "db \"x\" $(id);"}, {"USER", "sa"}}},
                         {"API_KEY", ""}};
    const std::vector<std::string> secrets = secret_values(config);
    EXPECT_THAT(secrets, testing::UnorderedElementsAre("pw", "pw-token", "db \"x\" $(id);"));

    struct Case {
        std::string text;
        std::string shown;
    };
    for (const auto& [text, shown] : std::vector<Case>{
             {"--password pw --token pw-token", "--password ******** --token ********"},
             {"login db \"x\" $(id); as sa", "login ******** as sa"},
             {"1099 sa", "1099 sa"},
             // A short secret inside a word is left, as masking it would show where its letters fall there.
             {"pwpw", "pwpw"},
             {"Can't open lib 'pw'", "Can't open lib '********'"},
             {"pw1 und (pw) und äpw und pwß", "********1 und (********) und äpw und pwß"},
         })
        EXPECT_EQ(mask_secrets(text, secrets), shown) << text;

    // Four characters or more are masked inside words too.
    EXPECT_EQ(mask_secrets("Can't open lib 'Kein Treiber'", {"p"}), "Can't open lib 'Kein Treiber'");
    EXPECT_EQ(mask_secrets("p: Anmeldung mit p fehlgeschlagen", {"p"}),
              "********: Anmeldung mit ******** fehlgeschlagen");
    EXPECT_EQ(mask_secrets("xgeheimx und Übergeheim", {"geheim"}), "x********x und Über********");
    EXPECT_EQ(mask_secrets("ÄÖÜ", {"ÄÖÜ"}), "********");
}

TEST(UnencryptedConnections, OnlyPlainHttpToAnotherMachineIsWarnedOf)
{
    const std::string warning = "Die Verbindung zu {} ist unverschlüsselt: Zugangsdaten und Patientendaten gehen im "
                                "Klartext über das Netz.";
    struct Case {
        std::string url;
        std::string host;
    };
    for (const auto& [url, host] : std::vector<Case>{
             {"http://praxis-server:8500/", "praxis-server"},
             {" HTTP://192.168.1.20", "192.168.1.20"},
             {"http://user:pw@127.example.org:80/", "127.example.org"},
             {"http://[fe80::1]:8500", "[fe80::1]"},
             {"https://praxis-server:8500/", ""},
             {"http://127.0.0.1:8500", ""},
             {"http://127.1.2.3", ""},
             {"http://LOCALHOST/json", ""},
             {"http://[::1]:8093/json", ""},
             {"praxis-server:8500", ""},
         }) {
        const auto shown = unencrypted_connection_warning(url);
        EXPECT_EQ(shown.value_or(""), host.empty() ? "" : fmt::format(fmt::runtime(warning), host)) << url;
    }
}

TEST(SecretMasking, TheLoginOfAnAddressIsASecretButAUserNameAloneIsNot)
{
    struct Case {
        std::string address;
        std::vector<std::string> secrets;
    };
    for (const auto& [address, expected] : std::vector<Case>{
             {"https://praxis:t0ken@git.example/releases", {"praxis:t0ken", "t0ken"}},
             {"http://a:b@c:d@host:8080?x=@", {"a:b@c:d", "b@c:d"}},
             {"https://praxis@git.example/", {}},
             {"https://praxis:@git.example/", {}},
             {"https://git.example/a@b", {}},
             {"praxis:t0ken@git.example", {}},
         })
        EXPECT_THAT(secret_values({{"KESTROVA_REPO_URL", address}}), testing::ElementsAreArray(expected)) << address;
    EXPECT_EQ(mask_secrets("https://praxis:t0ken@git.example/ antwortet 404",
                           secret_values({{"BASE", {{"URL", "https://praxis:t0ken@git.example"}}}})),
              "https://********@git.example/ antwortet 404");
}

} // namespace
} // namespace tavrinox
