/*
 * Checks what saving the settings does to a running voice server. apply_voice_server_runtime stops
 * the server if it runs, then starts it again when VOICE.ENABLED asks for it, and returns either
 * nothing or a German message for the administrator. FakeVoiceHost takes the server's place, logs
 * the calls in order and can be told to fail.
 */
#include <gtest/gtest.h>

#include "blueprints/admin/handlers.h"

namespace tavrinox {
namespace {

// Both calls are logged before they can throw, so failed attempts appear in `calls` too. A failed
// stop leaves `is_running` as it was, and a failed start leaves `started` as it was.
class FakeVoiceHost : public VoiceServerHost {
public:
    bool running() const override { return is_running; }
    void stop() override
    {
        calls.push_back("stop");
        if (stop_fails)
            throw RuntimeError("loop closed");
        is_running = false;
    }
    void start(const VoiceServerSettings& settings) override
    {
        calls.push_back("start");
        if (start_fails)
            throw RuntimeError("Port belegt");
        started = settings;
        is_running = true;
    }

    bool is_running = false;
    bool stop_fails = false;
    bool start_fails = false;
    std::vector<std::string> calls;
    VoiceServerSettings started;
};

TEST(VoiceRestart, EachSaveRestartsARunningServerWithTheNewSettings)
{
    FakeVoiceHost host;
    // Only ENABLED is given, so port, encryption and both file paths come from the defaults.
    EXPECT_EQ(apply_voice_server_runtime(&host, {{"VOICE", {{"ENABLED", true}}}}), std::nullopt);
    EXPECT_EQ(host.started.port, 8765);
    EXPECT_TRUE(host.started.ssl_enabled);
    EXPECT_EQ(host.started.certfile, paths().DEFAULT_CERTFILE);
    EXPECT_EQ(host.started.keyfile, paths().DEFAULT_KEYFILE);

    // An empty CERTFILE means the default just as a missing one does, while a given KEYFILE is
    // passed on as written.
    const Json plain = {{"VOICE", {{"ENABLED", true}, {"PORT", 9001}}},
                        {"SSL", {{"ENABLED", false}, {"CERTFILE", ""}, {"KEYFILE", "eigen.key"}}}};
    EXPECT_EQ(apply_voice_server_runtime(&host, plain), std::nullopt);
    // The first save found nothing running, so no stop precedes its start.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"start", "stop", "start"}));
    EXPECT_EQ(host.started.port, 9001);
    EXPECT_FALSE(host.started.ssl_enabled);
    EXPECT_EQ(host.started.certfile, paths().DEFAULT_CERTFILE);
    EXPECT_EQ(host.started.keyfile, "eigen.key");

    EXPECT_EQ(apply_voice_server_runtime(&host, {{"VOICE", {{"ENABLED", false}}}}), std::nullopt);
    EXPECT_FALSE(host.running());
}

TEST(VoiceRestart, AServerThatCannotStartIsReportedAndAFailedStopDoesNotStopTheRestart)
{
    FakeVoiceHost host;
    host.is_running = true;
    host.stop_fails = true;
    host.start_fails = true;
    // The word "ja" counts as enabled. The stop throws first, and its error does not show in the
    // message, which tells of the start alone.
    const auto problem = apply_voice_server_runtime(&host, {{"VOICE", {{"ENABLED", "ja"}}}});
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, "Der Sprachserver läuft nicht: Port belegt");
    EXPECT_EQ(host.calls, (std::vector<std::string>{"stop", "start"}));

    // The stop fails again, yet with no server wanted there is nothing to report, and no start
    // follows.
    EXPECT_EQ(apply_voice_server_runtime(&host, {{"VOICE", {{"ENABLED", false}}}}), std::nullopt);
    EXPECT_EQ(host.calls.back(), "stop");
}

TEST(VoiceRestart, APortThatIsNotAWholeNumberInRangeIsReportedAndNothingStarts)
{
    // 4295032831 is 2^32 + 65535: cut to 32 bits it would become the valid port 65535, so the
    // range must be checked before narrowing.
    for (const Json& port :
         {Json("acht"), Json(""), Json(nullptr), Json("8765x"), Json(0), Json(65536), Json(std::int64_t{4295032831})}) {
        FakeVoiceHost host;
        host.is_running = true;
        const auto problem = apply_voice_server_runtime(&host, {{"VOICE", {{"ENABLED", true}, {"PORT", port}}}});
        ASSERT_TRUE(problem) << port;
        EXPECT_EQ(*problem,
                  "Der Sprachserver läuft nicht: VOICE.PORT muss eine ganze Zahl von 1 bis 65535 sein, nicht "
                      + text::dump_json(port) + ".");
        // The old server is stopped even though the new port is refused.
        EXPECT_EQ(host.calls, (std::vector<std::string>{"stop"}));
    }
}

TEST(VoiceRestart, WithoutAVoiceServerOnlyTheWishForOneIsReported)
{
    EXPECT_EQ(apply_voice_server_runtime(nullptr, {{"VOICE", {{"ENABLED", false}}}}), std::nullopt);
    // Asking for a server where there is no host gives a message instead of a call through the
    // null pointer.
    EXPECT_TRUE(apply_voice_server_runtime(nullptr, {{"VOICE", {{"ENABLED", true}}}}));
}

} // namespace
} // namespace tavrinox
