#pragma once

#include <string>
#include <string_view>

#include "platform/text/html/sanitizer.h"
#include "platform/text/strings.h"

namespace tavrinox::ausgabe {

// The markup that the message of an export mail may keep: what the export page's text editor writes.
inline const text::html::SanitizerPolicy& mail_policy()
{
    static const text::html::SanitizerPolicy policy{
        .tags = {"p", "br", "strong", "b", "em", "i", "u", "s", "ol", "ul", "li", "span", "div", "blockquote", "h1",
                 "h2", "h3"},
        .attributes = {"style"},
        .css_properties = {"color", "background-color", "text-align", "font-size", "font-weight", "font-style",
                           "text-decoration", "font-family", "padding-left"},
    };
    return policy;
}

// The message of an export mail as it is sent: the markup of the policy alone, without blanks at either end.
// Throws ValueError for markup far beyond what a person writes.
inline std::string sanitize_mail_html(std::string_view html)
{
    return text::trim(text::html::sanitize(html, mail_policy()));
}

} // namespace tavrinox::ausgabe
