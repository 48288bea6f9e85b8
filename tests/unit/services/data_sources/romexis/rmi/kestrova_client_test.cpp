#include "services/data_sources/romexis/rmi/kestrova_client.h"

#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "platform/os/files.h"
#include "tests/unit/services/data_sources/romexis/stand_ins.h"

namespace tavrinox::romexis {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StrEq;
using testing::ThrowsMessage;

class KestrovaClientTest : public testing::Test {
protected:
    KestrovaClientTest() { os::write_file_atomically(program_, "not really a Java archive"); }

    std::unique_ptr<KestrovaClient> client(Json more = Json::object(), int timeout = 5)
    {
        return std::make_unique<KestrovaClient>(bridge_settings(archive_, std::move(more)), timeout,
                                                [this](const Json&) { return program_; });
    }

    std::vector<Json> entries(const std::string& key)
    {
        std::vector<Json> found;
        for (const Json& entry : archive_.log()) {
            if (entry.contains(key))
                found.push_back(entry);
        }
        return found;
    }

    std::string last_name_of(const Json& person) { return person.at("lastName").get<std::string>(); }

    StandInArchive archive_;
    const os::Path program_ = archive_.folder() / "Kestrova-0.2.1.jar";
};

TEST_F(KestrovaClientTest, RequestLinesCarryTheCommandAndUrlSafeBase64Arguments)
{
    const auto bridge = client();
    bridge->request("health");
    bridge->request("patients", {""});
    bridge->request("patients", {"Müller"});
    bridge->request("thumbnail", {"7"});
    std::vector<std::string> lines;
    for (const Json& entry : entries("line"))
        lines.push_back(entry["line"].get<std::string>());
    EXPECT_THAT(lines, ElementsAre("health", "patients\t", "patients\tTcO8bGxlcg==", "thumbnail\tNw=="));
    EXPECT_EQ(KestrovaClient::request_line("x", {"\xfb\xff"}), "x\t-_8=");

    const Json start = entries("event").at(0);
    EXPECT_THAT(start["argv"],
                ElementsAre("-jar", program_.string(), "--host", "romexis.praxis", "--port", "1099", "--keyvault",
                            archive_.file().string(), "--password", "tresor", "--secret-file",
                            (archive_.folder() / "secret.txt").string()));
}

TEST_F(KestrovaClientTest, EveryAnswerBelongsToItsRequestAfterTimeOutsNoiseAndStrayLines)
{
    const auto bridge = client({}, 1);
    archive_.set_faults({{"stall", {{"patient", 3}}}});
    EXPECT_THAT([&] { bridge->request("patient", {"101"}); },
                ThrowsMessage<RuntimeError>(StrEq("Romexis Java bridge timed out")));

    // Each answer comes with a stray object in the same write; after the images the start of a further one
    // waits in the pipe, and its end comes only once the next request has been sent.
    archive_.set_faults({{"noise", {"patient"}}, {"stray", {"patient", "images"}}, {"partial", {"images"}}});
    for (const char* id : {"102", "103", "101"}) {
        EXPECT_EQ(bridge->request("patient", {id})["personId"], std::stoi(id));
        EXPECT_EQ(bridge->request("images", {id}).at(0)["imageId"].is_number(), true);
    }
    EXPECT_EQ(bridge->request("patient", {"104"})["personId"], 104);
}

TEST_F(KestrovaClientTest, ABridgeThatEndsIsStartedAgainByTheNextRequest)
{
    const auto bridge = client();
    EXPECT_EQ(bridge->request("patient", {"101"})["personId"], 101);
    archive_.set_faults({{"crash", {"images"}}});
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THROW(bridge->request("images", {"101"}), RuntimeError);
    // The end of the process is noticed at once, not after the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds{4});
    EXPECT_FALSE(bridge->is_running());

    archive_.set_faults({});
    EXPECT_EQ(bridge->request("patient", {"102"})["personId"], 102);
    EXPECT_EQ(entries("event").size(), 2u);
}

TEST_F(KestrovaClientTest, RepliesInTheWindowsCodePageArriveWithReplacementCharacters)
{
    archive_.set_faults({{"codepage", "cp1252"}});
    const auto bridge = client({}, 2);
    const Json person = bridge->request("patient", {"101"});
    EXPECT_EQ(person["lastName"], "M\xEF\xBF\xBDller");
    EXPECT_EQ(person["firstName"], "J\xEF\xBF\xBDrgen");
    EXPECT_TRUE(bridge->is_running());
    EXPECT_EQ(entries("event").size(), 1u);
}

TEST_F(KestrovaClientTest, RefusedRequestsAndFailedStartsRaiseTheBridgesText)
{
    const auto bridge = client();
    archive_.set_faults({{"error", {{"patient", "Patient gesperrt"}}}});
    EXPECT_THAT([&] { bridge->request("patient", {"101"}); }, ThrowsMessage<RuntimeError>(StrEq("Patient gesperrt")));
    EXPECT_TRUE(bridge->is_running());
    // A failure without a text of its own gives the trace.
    EXPECT_THROW(bridge->request("frobnicate"), RuntimeError);
    EXPECT_TRUE(bridge->is_running());

    struct Case {
        Json faults;
        Json settings;
        std::string message;
    };
    for (const Case& failing : std::vector<Case>{
             {{{"greeting", "fail"}}, {}, "RMI-Server nicht erreichbar"},
             // Unlike a reply, a failed greeting never gives its trace.
             {{{"greeting", "traced"}}, {}, "Bridge start failed"},
             {{}, {{"KEYVAULT_PASSWORD", "falsch"}}, "KeyVault konnte nicht geöffnet werden"},
             {{{"greeting", "crash"}}, {}, "Kestrova wurde unerwartet beendet"},
         }) {
        archive_.set_faults(failing.faults);
        const auto failing_bridge = client(failing.settings);
        EXPECT_THROW(failing_bridge->request("health"), RuntimeError);
        EXPECT_EQ(failing_bridge->last_start_error(), failing.message);
        EXPECT_FALSE(failing_bridge->is_running());
    }

    archive_.set_faults({{"greeting", "noise"}});
    EXPECT_EQ(client()->request("health")["alive"], true);
}

TEST_F(KestrovaClientTest, AMissingRuntimeOrProgramLaunchesNothing)
{
    const auto no_java = client({{"JAVA_BIN", (archive_.folder() / "no-java").string()}});
    EXPECT_THAT([&] { no_java->request("health"); },
                ThrowsMessage<NotFoundError>(
                    StrEq("Java Runtime nicht gefunden: " + (archive_.folder() / "no-java").string())));

    KestrovaClient no_program{bridge_settings(archive_), 5,
                              [this](const Json&) { return archive_.folder() / "gone.jar"; }};
    EXPECT_THROW(no_program.request("health"), NotFoundError);
    EXPECT_TRUE(entries("event").empty());
    EXPECT_EQ(no_program.last_start_error(), "");
}

TEST_F(KestrovaClientTest, AfterCloseNothingStartsUntilReopened)
{
    const auto bridge = client();
    bridge->request("health");
    bridge->close();
    EXPECT_FALSE(bridge->is_running());
    EXPECT_THROW(bridge->request("health"), RuntimeError);
    EXPECT_EQ(entries("event").size(), 1u);
    bridge->reopen();
    EXPECT_EQ(bridge->request("health")["alive"], true);
}

TEST_F(KestrovaClientTest, StopWaitsForTheRequestInFlightAndCloseInterruptsIt)
{
    const auto bridge = client({}, 30);
    bridge->request("health");
    const auto wait_for_searches = [&](std::size_t count) {
        while (
            std::ranges::count(entries("command"), Json("patients"), [](const Json& entry) { return entry["command"]; })
            < static_cast<std::ptrdiff_t>(count))
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
    };

    // A reconnect must not fail the request that another user is waiting for.
    archive_.set_faults({{"stall", {{"patients", 1}}}});
    std::thread answered([&] {
        try {
            EXPECT_FALSE(bridge->request("patients", {""}).empty());
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    });
    wait_for_searches(1);
    bridge->stop();
    answered.join();
    EXPECT_FALSE(bridge->is_running());

    archive_.set_faults({{"stall", {{"patients", 30}}}});
    std::thread interrupted([&] { EXPECT_THROW(bridge->request("patients", {""}), RuntimeError); });
    wait_for_searches(2);
    const auto began = std::chrono::steady_clock::now();
    bridge->close();
    interrupted.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds{10});
    EXPECT_FALSE(bridge->is_running());
}

TEST_F(KestrovaClientTest, TheKeyVaultPasswordNeverReachesTheLog)
{
    const TemporaryFolder logs;
    logging::open_file(logs / "Service.log", 0, 0);
    logging::set_level(logging::Level::debug);
    archive_.set_faults({{"noise", {"health"}}});
    client()->request("health");
    logging::set_level(logging::Level::info);
    logging::open_file(logs / "other.log", 0, 0);

    const std::string log = os::read_file(logs / "Service.log");
    EXPECT_THAT(log, HasSubstr("--password ******** --secret-file"));
    // Relayed standard error keeps its leading blanks and loses its trailing ones.
    EXPECT_THAT(log, HasSubstr("Romexis bridge:   Kestrova 0.2.1 connecting to romexis.praxis:1099"));
    EXPECT_THAT(log, HasSubstr("and password ********\n"));
    EXPECT_THAT(log, HasSubstr("Romexis bridge stdout: [1, 2, 3]"));
    EXPECT_THAT(log, Not(HasSubstr("tresor")));
}

} // namespace
} // namespace tavrinox::romexis
