#include "apps/voice/voice_ws_server.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace tavrinox {
namespace {

struct CommandCase {
    std::optional<std::string_view> text;
    std::optional<std::string_view> command;
};

class CommandWords : public testing::TestWithParam<CommandCase> { };

TEST_P(CommandWords, TheFirstRowWithAWordAnywhereInTheTextWins)
{
    EXPECT_EQ(detect_command(GetParam().text), GetParam().command) << GetParam().text.value_or("(absent)");
}

INSTANTIATE_TEST_SUITE_P(
    VoiceCommands, CommandWords,
    testing::Values(CommandCase{std::nullopt, std::nullopt}, CommandCase{"", std::nullopt},
                    CommandCase{" \t\u00a0 ", std::nullopt}, CommandCase{"hallo", std::nullopt},
                    CommandCase{"Kamera", "camera_start"}, CommandCase{"KAMERA AUS", "camera_stop"},
                    CommandCase{"  kamera aus bitte", "camera_stop"}, CommandCase{"intraoral", "camera_start"},
                    CommandCase{"foto kamera", "camera_start"}, CommandCase{"kamera stop", "camera_start"},
                    CommandCase{"bild stop", "capture"}, CommandCase{"bildschirm", "capture"},
                    CommandCase{"AUFNAHMEN", "capture"}, CommandCase{"pause weiter", "pause"},
                    CommandCase{"weiter", "resume"}, CommandCase{"Fortsetzen", "resume"},
                    CommandCase{"stopp", "camera_stop"},
                    // Only Unicode lower-casing turns the Kelvin sign into "k".
                    CommandCase{"\u212aAMERA", "camera_start"}, CommandCase{"ÄNDERN", std::nullopt}));

TEST(VoiceCommandMessage, IsOneLineWithItsMembersInOrderAndNonAsciiEscaped)
{
    EXPECT_EQ(voice_command_message("capture", "foto"), R"({"type": "command", "command": "capture", "text": "foto"})");
    EXPECT_EQ(
        voice_command_message("capture", " Bild für Müßiggänger \"x\"\n"),
        R"({"type": "command", "command": "capture", "text": " Bild f\u00fcr M\u00fc\u00dfigg\u00e4nger \"x\"\n"})");
    // Outside the basic plane a character is written as its two UTF-16 units.
    EXPECT_EQ(voice_command_message("pause", "pause 😀"),
              R"({"type": "command", "command": "pause", "text": "pause \ud83d\ude00"})");
}

// A port that nothing listens on now.
int unused_port()
{
    VoiceWebSocketServer probe("127.0.0.1", 0, {}, {}, false, {});
    probe.start();
    const int port = probe.port();
    probe.stop();
    return port;
}

bool is_listening(int port)
{
    VoiceWebSocketServer probe("0.0.0.0", port, {}, {}, false, {});
    try {
        probe.start();
    } catch (const web::AddressInUseError&) {
        return true;
    }
    probe.stop();
    return false;
}

VoiceServerSettings plain(int port)
{
    return {.port = port, .ssl_enabled = false};
}

TEST(VoiceServerSlot, ASettingsSaveMovesTheServerToTheSavedPort)
{
    VoiceServerSlot slot;
    EXPECT_FALSE(slot.running());
    const int first = unused_port();
    slot.start(plain(first));
    EXPECT_TRUE(slot.running());
    EXPECT_EQ(slot.port(), first);
    EXPECT_TRUE(is_listening(first));

    const int second = unused_port();
    slot.start(plain(second));
    EXPECT_EQ(slot.port(), second);
    EXPECT_FALSE(is_listening(first));
    EXPECT_TRUE(is_listening(second));

    slot.stop();
    slot.stop();
    EXPECT_FALSE(slot.running());
    EXPECT_FALSE(is_listening(second));
}

TEST(VoiceServerSlot, AServerThatCannotListenLeavesNoneRunning)
{
    VoiceServerSlot slot;
    const int port = unused_port();
    slot.start(plain(port));
    for (const int unusable : {0, -1, 65536}) {
        EXPECT_THROW(slot.start(plain(unusable)), ValueError) << unusable;
        EXPECT_EQ(slot.port(), port) << "a refused setting stops nothing";
    }

    VoiceServerSlot holder;
    const int taken = unused_port();
    holder.start(plain(taken));
    EXPECT_THROW(slot.start(plain(taken)), web::AddressInUseError);
    EXPECT_FALSE(slot.running());
    EXPECT_FALSE(is_listening(port)) << "the old server was stopped first";

    const VoiceServerSettings tls{.port = unused_port(),
                                  .ssl_enabled = true,
                                  .certfile = "/nonexistent/server.crt",
                                  .keyfile = "/nonexistent/server.key"};
    EXPECT_THROW(slot.start(tls), web::ListenError);
    EXPECT_FALSE(slot.running());
}

} // namespace
} // namespace tavrinox
