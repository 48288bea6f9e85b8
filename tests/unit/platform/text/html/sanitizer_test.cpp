/*
 * Checks the sanitizer's output for one small policy, where parsing, filtering and writing back
 * all show in the resulting markup.
 */
#include "platform/text/html/sanitizer.h"

#include <gtest/gtest.h>

namespace tavrinox::text::html {
namespace {

// Whatever is not listed here is dropped, so each tag, attribute or CSS property added changes
// what the cases below expect.
const SanitizerPolicy policy{
    .tags = {"p", "br", "strong", "span", "ul", "li", "h1"},
    .attributes = {"style"},
    .css_properties = {"color", "text-align"},
};

TEST(Sanitize, KeepsAllowedMarkupAndTheTextOfTheRest)
{
    // An unlisted tag such as a loses its markup but keeps its text, while script, style and
    // iframe lose their content as well. An allowed property still needs an acceptable value:
    // color goes when it holds expression(). Of two style attributes the first counts, as in any
    // HTML parser.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"<p></p>", "<p></p>"},
        {"<p>Grüße<br>an <strong>Jörg</strong></p>", "<p>Grüße<br>an <strong>Jörg</strong></p>"},
        {"<p style=\"color: red; position: fixed\">a</p>", "<p style=\"color: red;\">a</p>"},
        {"<p style='position:fixed'>a</p>", "<p>a</p>"},
        {"<span style=\"COLOR:blue;text-align :center\">a</span>",
         "<span style=\"color: blue; text-align: center;\">a</span>"},
        {"<a href=\"javascript:alert(1)\">Link</a>", "Link"},
        {"<p onclick=\"x()\" class=\"c\" id=\"i\">a</p>", "<p>a</p>"},
        {"<script>alert(1)</script><style>p{}</style><!-- x -->", ""},
        {"<img src=x onerror=alert(1)><iframe src=y>z</iframe>", ""},
        {"<ul><li>eins<li>zwei</ul>", "<ul><li>eins</li><li>zwei</li></ul>"},
        {"&lt;script&gt; a & b \"c\"", "&lt;script&gt; a &amp; b &#34;c&#34;"},
        {"<p style=\"color: red\" style=\"color: url(x)\">a", "<p style=\"color: red;\">a</p>"},
        {"<span style=\"color: expression(alert(1)); text-align: left\">a</span>",
         "<span style=\"text-align: left;\">a</span>"},
        // Once the unknown element is gone, the inner heading would end the outer one in any reader.
        {"<h1>a<x-y><h1>b</h1></x-y></h1>", "<h1>a</h1><h1>b</h1>"},
    };
    for (const auto& [html, expected] : cases)
        EXPECT_EQ(sanitize(html, policy), expected) << html;
}

} // namespace
} // namespace tavrinox::text::html
