/*
 * Checks which text of an HTML page survives as plain lines, and that markup built to grow without
 * bound ends in a ValueError.
 */
#include "platform/text/html/plain_text.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace tavrinox::text {
namespace {

TEST(HtmlToText, KeepsOnlyTheVisibleTextLineByLine)
{
    // Lines left blank, even by a non-breaking space, vanish. Escaped angle brackets come out as
    // text and are not taken for a tag.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"<!DOCTYPE html><style>p{}</style><script>if (a<b) x()</script><!-- note -->", ""},
        {"<h1>Titel</h1><p>vor <b>fett</b> nach<p> &nbsp; <p><a href='https://x'>Link</a>",
         "Titel\nvor\nfett\nnach\nLink"},
        {"eins\r\n zwei\u2028drei\x1c&lt;vier&gt; &auml;</div>", "eins\nzwei\ndrei\n<vier> ä"},
    };
    for (const auto& [html, expected] : cases)
        EXPECT_EQ(html_to_text(html), expected) << html;
}

TEST(HtmlToText, RefusesMarkupThatWouldExhaustTimeOrMemory)
{
    std::string deep;
    for (int level = 0; level < 100'000; ++level)
        deep += "<div>";
    EXPECT_THROW(html_to_text(deep), ValueError);

    // Every paragraph reopens all the formatting that the first one left open.
    std::string multiplying = "<p>";
    // The ids must differ, as an HTML parser reopens at most three identical elements. Distinct
    // ones multiply: 2000 paragraphs times 2000 elements make four million.
    for (int count = 0; count < 2000; ++count)
        multiplying += "<b id=" + std::to_string(count) + ">";
    for (int count = 0; count < 2000; ++count)
        multiplying += "<p>x";
    EXPECT_THROW(html_to_text(multiplying), ValueError);
}

} // namespace
} // namespace tavrinox::text
