#include "apps/voice/voice_ws_server.h"

#include <boost/asio/ip/tcp.hpp>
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

// Another process may take a port between the moment the system names it free and a server's start, so a start
// on a port of the system's choice is tried again on another one when it finds the port taken.
int start_on_a_free_port(VoiceServerSlot& slot)
{
    for (int attempt = 0;; ++attempt) {
        VoiceWebSocketServer probe("127.0.0.1", 0, {}, {}, false, {});
        probe.start();
        const int port = probe.port();
        probe.stop();
        try {
            slot.start({.host = "127.0.0.1", .port = port, .ssl_enabled = false});
            return port;
        } catch (const web::AddressInUseError&) {
            if (attempt == 100)
                throw;
        }
    }
}

// Whether a server accepts connections on the port of the loopback. A connection, unlike a bind, is not refused
// because some other process's outgoing connection happens to use the port.
bool is_listening(int port)
{
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, error);
    return !error;
}

VoiceServerSettings plain(int port)
{
    return {.host = "127.0.0.1", .port = port, .ssl_enabled = false};
}

TEST(VoiceServerSlot, ASettingsSaveMovesTheServerToTheSavedPort)
{
    VoiceServerSlot slot;
    EXPECT_FALSE(slot.running());
    const int first = start_on_a_free_port(slot);
    EXPECT_TRUE(slot.running());
    EXPECT_EQ(slot.port(), first);
    EXPECT_TRUE(is_listening(first));

    const int second = start_on_a_free_port(slot);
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
    const int port = start_on_a_free_port(slot);
    for (const int unusable : {0, -1, 65536}) {
        EXPECT_THROW(slot.start(plain(unusable)), ValueError) << unusable;
        EXPECT_EQ(slot.port(), port) << "a refused setting stops nothing";
    }

    // Held from the system's choice on, so no other process can have it.
    VoiceWebSocketServer holder("127.0.0.1", 0, {}, {}, false, {});
    holder.start();
    EXPECT_THROW(slot.start(plain(holder.port())), web::AddressInUseError);
    EXPECT_FALSE(slot.running());
    EXPECT_FALSE(is_listening(port)) << "the old server was stopped first";
    holder.stop();

    // A taken port fails it too, so whether the old port is still free does not matter.
    const VoiceServerSettings tls{.host = "127.0.0.1",
                                  .port = port,
                                  .ssl_enabled = true,
                                  .certfile = "/nonexistent/server.crt",
                                  .keyfile = "/nonexistent/server.key"};
    EXPECT_THROW(slot.start(tls), web::ListenError);
    EXPECT_FALSE(slot.running());
}

} // namespace
} // namespace tavrinox
