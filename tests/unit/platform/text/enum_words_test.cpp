/*
 * Checks the lookup between enum values and their words in both directions, over one small table.
 */
#include "platform/text/enum_words.h"

#include <gtest/gtest.h>

namespace tavrinox::text {
namespace {

enum class Shade { light, dark, unnamed };

// Order matters: light stands before pale, so it is the word written for Shade::light, while pale
// is only read.
constexpr EnumWord<Shade> shade_words[] = {{Shade::light, "light"}, {Shade::dark, "dark"}, {Shade::light, "pale"}};

TEST(EnumWords, AValueIsWrittenAsItsFirstWordAndReadFromEachOfItsWords)
{
    EXPECT_EQ(word_of(shade_words, Shade::light), "light");
    EXPECT_EQ(word_of(shade_words, Shade::dark), "dark");
    EXPECT_EQ(word_of(shade_words, Shade::unnamed), "");

    // Case is ignored, but blanks are not trimmed.
    const std::pair<std::string_view, std::optional<Shade>> cases[] = {
        {"light", Shade::light}, {"PALE", Shade::light}, {"Dark", Shade::dark},
        {" dark", std::nullopt}, {"", std::nullopt},     {"unnamed", std::nullopt},
    };
    for (const auto& [word, value] : cases)
        EXPECT_EQ(value_of(shade_words, word), value) << '"' << word << '"';
}

} // namespace
} // namespace tavrinox::text
