#include "services/data_sources/romexis/rmi/provisioning.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/crypto/digest.h"
#include "platform/errors.h"
#include "platform/os/files.h"
#include "platform/text/json.h"
#include "platform/text/strings.h"
#include "tests/unit/services/data_sources/romexis/stand_ins.h"

namespace tavrinox::romexis {
namespace {

using testing::HasSubstr;

std::string message_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

class ProvisioningTest : public testing::Test {
protected:
    ProvisioningTest()
    {
        os::write_file_atomically(jar_, std::string(300000, 'k') + "the bridge");
        set_control({});
    }

    void set_control(Json control)
    {
        control["log"] = (folder_ / "releases.log").string();
        os::write_file_atomically(control_, text::dump_json(control));
    }

    std::vector<Json> requests()
    {
        std::vector<Json> entries;
        if (os::is_file(folder_ / "releases.log")) {
            for (const std::string& line : text::split(os::read_file(folder_ / "releases.log"), "\n")) {
                if (!line.empty())
                    entries.push_back(text::parse_json(line));
            }
        }
        os::write_file_atomically(folder_ / "releases.log", "");
        return entries;
    }

    Json settings(Json more = Json::object())
    {
        Json config = {{"KESTROVA_REPO_URL", server_.url("/api/v1/repos/praxis/kestrova/releases")},
                       {"KESTROVA_SHA256", crypto::sha256_hex(os::read_file(jar_))},
                       {"GITEA_TOKEN", "t0ken"}};
        for (auto& [key, value] : more.items())
            config[key] = value;
        return config;
    }

    os::Path expect_nothing_left()
    {
        const os::Path program = bridge_ / "Kestrova-0.2.1.jar";
        EXPECT_FALSE(os::path_exists(program));
        EXPECT_FALSE(os::path_exists(program.string() + ".download"));
        return program;
    }

    TemporaryFolder folder_;
    const os::Path jar_ = folder_ / "served.jar";
    const os::Path control_ = folder_ / "control.json";
    const os::Path bridge_ = folder_ / "runtime" / "Kestrova";
    StandInServer server_{{"releases", jar_.string(), control_.string()}};
};

TEST_F(ProvisioningTest, TheProgramFileIsDownloadedOnceAndFetchedAgainWhenItDiffers)
{
    const os::Path program = provide_bridge_program(settings(), bridge_);
    EXPECT_EQ(program, bridge_ / "Kestrova-0.2.1.jar");
    EXPECT_EQ(os::read_file(program), os::read_file(jar_));
    EXPECT_FALSE(os::path_exists(program.string() + ".download"));
    std::vector<Json> seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["path"], "/download/Kestrova.jar");
    for (const Json& request : seen)
        EXPECT_EQ(request["authorization"], "token t0ken");

    EXPECT_EQ(provide_bridge_program(settings({{"GITEA_TOKEN", ""}, {"BRIDGE_GITEA_TOKEN", "other"}}), bridge_),
              program);
    seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["authorization"], "token other");

    // A file that differs from the pinned digest is never run.
    os::write_file_atomically(program, "tampered");
    provide_bridge_program(settings({{"GITEA_TOKEN", nullptr}}), bridge_);
    EXPECT_EQ(os::read_file(program), os::read_file(jar_));
    seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["authorization"], nullptr);
}

TEST_F(ProvisioningTest, AFailedDownloadLeavesNoFile)
{
    EXPECT_THAT(
        message_of([&] { provide_bridge_program(settings({{"KESTROVA_SHA256", std::string(64, 'a')}}), bridge_); }),
        HasSubstr("SHA-256"));
    expect_nothing_left();

    set_control({{"truncate", true}});
    EXPECT_NE(message_of([&] { provide_bridge_program(settings(), bridge_); }), "no error");
    expect_nothing_left();

    requests();
    EXPECT_THAT(message_of([&] { provide_bridge_program(settings({{"KESTROVA_SHA256", ""}}), bridge_); }),
                HasSubstr("KESTROVA_SHA256"));
    EXPECT_EQ(requests().size(), 1u) << "the file itself was asked for";
    expect_nothing_left();

    set_control({{"status", 503}});
    EXPECT_NE(message_of([&] { provide_bridge_program(settings(), bridge_); }), "no error");
    expect_nothing_left();

    // A server that sends without end is not heard out to the limit of the disk.
    set_control({{"endless", true}});
    EXPECT_THAT(message_of([&] { provide_bridge_program(settings(), bridge_, 4 << 20); }),
                HasSubstr("größer als 4194304 Bytes"));
    expect_nothing_left();
}

TEST_F(ProvisioningTest, TheTokenGoesOnlyToTheReleaseServer)
{
    // Another host name is another origin, although it reaches the same stand-in.
    set_control({{"redirect", "http://localhost:" + std::to_string(server_.port())}});
    provide_bridge_program(settings(), bridge_);
    const std::vector<Json> seen = requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1]["authorization"], "token t0ken");
    EXPECT_EQ(seen[2]["path"], "/download/moved/Kestrova.jar");
    EXPECT_EQ(seen[2]["authorization"], nullptr);

    for (const std::string address : {"", "http://example.org/api/v1/repos/a/b/releases", "ftp://127.0.0.1/x"}) {
        EXPECT_THAT(message_of([&] { provide_bridge_program(settings({{"KESTROVA_REPO_URL", address}}), bridge_); }),
                    testing::AnyOf(HasSubstr("KESTROVA_REPO_URL"), HasSubstr("https")))
            << address;
    }
    EXPECT_TRUE(requests().empty());
}

Json release(Json fields, bool with_asset = true)
{
    fields["assets"] = with_asset ? Json::array({{{"name", "Kestrova.jar"}, {"browser_download_url", "u"}}})
                                  : Json::array({{{"name", "kestrova.JAR"}, {"browser_download_url", "x"}}});
    return fields;
}

TEST(KestrovaReleases, TheRequestedReleaseIsFoundByTagNameOrIdAndNeverAmongDrafts)
{
    struct Case {
        Json releases;
        std::string requested;
        std::string file_or_error;
    };
    const std::vector<Case> cases{
        {Json::array({release({{"tag_name", "v0.2.1"}})}), "0.2.1", "Kestrova-v0.2.1.jar"},
        {Json::array({release({{"tag_name", "r7"}, {"name", "0.2.1"}})}), "0.2.1", "Kestrova-r7.jar"},
        {Json::array({release({{"id", 42}})}), "42", "Kestrova-42.jar"},
        {Json::array({release({{"id", 42}})}), "v42", "Kestrova Release 'v42' wurde nicht gefunden."},
        {Json::array({release({{"tag_name", "0.2.1"}, {"draft", true}})}), "0.2.1",
         "Kestrova Release '0.2.1' wurde nicht gefunden."},
        {Json::array({release({{"tag_name", "0.2.1"}}, false), release({{"name", "0.2.1"}, {"tag_name", "a b/c"}})}),
         "0.2.1", "Kestrova-a_b_c.jar"},
        {Json::array({release({{"tag_name", "0.2.1"}}, false)}), "0.2.1",
         "Asset 'Kestrova.jar' wurde im Release '0.2.1' nicht gefunden."},
        {Json::array({{{"tag_name", "0.2.1"}, {"assets", {{{"name", "Kestrova.jar"}}}}}, release({{"name", "0.2.1"}})}),
         "0.2.1", "Asset 'Kestrova.jar' hat keine Download-URL."},
        {Json::array({release({{"tag_name", "1"}}, false), release({{"tag_name", "2"}, {"prerelease", true}})}), "",
         "Asset 'Kestrova.jar' wurde in keinem passenden normales Release gefunden."},
        {Json::array({release({{"tag_name", "1"}, {"prerelease", true}}, false),
                      release({{"tag_name", "2"}, {"prerelease", true}})}),
         "", "Kestrova-2.jar"},
        {Json::array({release({}, false)}), "",
         "Asset 'Kestrova.jar' wurde in keinem passenden normales Release gefunden."},
        {Json::array(), "0.2.1", "Keine Releases für Kestrova gefunden: list"},
        {Json::object(), "0.2.1", "Keine Releases für Kestrova gefunden: list"},
    };
    for (const Case& test : cases) {
        std::string outcome;
        try {
            const ReleaseAsset chosen = choose_release_asset(test.releases, test.requested, "Kestrova.jar", "list");
            outcome = program_file_for_release("", chosen.release).string();
        } catch (const RuntimeError& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, test.file_or_error) << text::dump_json(test.releases);
    }
}

TEST(KestrovaReleases, VersionsBecomeSafeFileNameParts)
{
    EXPECT_EQ(safe_filename_part(nullptr), "unknown");
    EXPECT_EQ(safe_filename_part("   "), "unknown");
    EXPECT_EQ(safe_filename_part(" 1.2-rc_3 "), "1.2-rc_3");
    EXPECT_EQ(safe_filename_part("a/b:c d"), "a_b_c_d");
    EXPECT_EQ(safe_filename_part("ä²"), "ä²");
    EXPECT_EQ(safe_filename_part("..\\..\\x"), ".._.._x");
}

} // namespace
} // namespace tavrinox::romexis
