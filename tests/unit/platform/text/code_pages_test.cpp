/*
 * Checks conversions between UTF-8 and two single-byte code pages.
 */
#include "platform/text/code_pages.h"

#include <gtest/gtest.h>

namespace tavrinox::text {
namespace {

TEST(CodePages, Windows1252DiffersFromLatin1InItsPunctuationAndAFewLetters)
{
    const std::string bytes = "M\xFCller \x80\x8A\x8E\x92\x9C\x9F\xFF";
    EXPECT_EQ(from_windows_1252(bytes), "Müller €ŠŽ’œŸÿ");
    EXPECT_EQ(to_windows_1252("Müller €ŠŽ’œŸÿ"), bytes);
    EXPECT_EQ(from_latin1("\xFC\x80"), "ü\xC2\x80");
}

TEST(CodePages, TextOutsideWindows1252IsRefused)
{
    // U+0080 is refused because byte 80 already means the euro sign; a lone FC is not valid UTF-8.
    for (const char* text : {"Yılmaz", "日本", "\xC2\x80", "\xFC"})
        EXPECT_FALSE(to_windows_1252(text)) << text;
}

} // namespace
} // namespace tavrinox::text
