/*
 * Turns HTML into lines of text by feeding the parser's callbacks into one growing string. Since
 * each text callback starts afresh, inline markup breaks lines as well: "a<b>b</b>" gives "a" and
 * "b" on separate lines.
 */
#include "platform/text/html/plain_text.h"

#include <array>

#include "platform/text/html/parser.h"
#include "platform/text/strings.h"

namespace tavrinox::text {

namespace {

constexpr std::array<std::string_view, 8> other_line_breaks{"\v",   "\f",       "\x1c",   "\x1d",
                                                            "\x1e", "\xc2\x85", "\u2028", "\u2029"};

struct LineCollector : html::Visitor {
    std::string lines;

    Content open_element(std::string_view tag, const std::vector<html::Attribute>&) override
    {
        return tag == "script" || tag == "style" ? Content::skip : Content::visit;
    }

    void text(std::string_view run) override
    {
        // A run may hold several lines, or only the white space between two tags, which trims to
        // nothing and is dropped.
        for (const std::string& line : split(run, "\n")) {
            const std::string trimmed = trim(line);
            if (trimmed.empty())
                continue;
            // Separating before a line rather than after it leaves no break at the end.
            if (!lines.empty())
                lines += '\n';
            lines += trimmed;
        }
    }
};

} // namespace

std::string html_to_text(std::string_view html_body)
{
    // Before parsing, which would turn the control characters among them into U+FFFD.
    std::string normalized(html_body);
    for (const std::string_view line_break : other_line_breaks)
        normalized = replace_all(normalized, line_break, "\n");

    LineCollector collector;
    html::parse(normalized, collector);
    return std::move(collector.lines);
}

} // namespace tavrinox::text
