#include "apps/voice/voice_ws_server.h"

#include <gtest/gtest.h>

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
                    // Only Unicode lower-casing turns this into "kamera".
                    CommandCase{"KAMERA\u0130", "camera_start"}, CommandCase{"ÄNDERN", std::nullopt}));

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

} // namespace
} // namespace tavrinox
