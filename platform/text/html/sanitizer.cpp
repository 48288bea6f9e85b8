#include "platform/text/html/sanitizer.h"

#include <vector>

#include "platform/text/html/parser.h"
#include "platform/text/strings.h"

namespace tavrinox::text::html {
namespace {

bool is_void(std::string_view tag)
{
    return tag == "br" || tag == "hr" || tag == "img" || tag == "wbr";
}

// Content that is code, not text, and goes with its element.
bool is_hidden(std::string_view tag)
{
    return tag == "script" || tag == "style" || tag == "template" || tag == "noscript" || tag == "iframe"
        || tag == "object" || tag == "svg" || tag == "math" || tag == "title";
}

// A value that could load something or run code is no style.
bool is_safe_css_value(std::string_view value)
{
    const std::string lower = ascii_lower(value);
    for (const std::string_view word : {"url(", "expression(", "image-set(", "\\", "/*", "<", "javascript:"}) {
        if (lower.find(word) != std::string::npos)
            return false;
    }
    return true;
}

std::string clean_style(std::string_view style, const SanitizerPolicy& policy)
{
    std::string kept;
    for (const std::string& declaration : split(style, ";")) {
        const auto colon = declaration.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string property = ascii_lower(trim(std::string_view(declaration).substr(0, colon)));
        const std::string value = trim(std::string_view(declaration).substr(colon + 1));
        if (value.empty() || !policy.css_properties.contains(property) || !is_safe_css_value(value))
            continue;
        if (!kept.empty())
            kept += ' ';
        kept += property + ": " + value + ";";
    }
    return kept;
}

class Sanitizer final : public Visitor {
public:
    explicit Sanitizer(const SanitizerPolicy& policy)
        : policy_(policy)
    {
    }

    Content open_element(std::string_view tag, const std::vector<Attribute>& attributes) override
    {
        if (is_hidden(tag))
            return Content::skip;
        const bool kept = policy_.tags.contains(tag);
        kept_.push_back(kept);
        if (!kept)
            return Content::visit;
        out_ += '<';
        out_ += tag;
        for (const Attribute& attribute : attributes) {
            const std::string name = ascii_lower(attribute.name);
            if (!policy_.attributes.contains(name))
                continue;
            std::string value(attribute.value);
            if (name == "style") {
                value = clean_style(value, policy_);
                if (value.empty())
                    continue;
            } else if (name == "href" || name == "src" || name.starts_with("on")) {
                continue; // No address scheme is allowed, and no handler.
            }
            out_ += ' ';
            out_ += name;
            out_ += "=\"";
            out_ += escape_html(value);
            out_ += '"';
        }
        out_ += '>';
        return Content::visit;
    }

    void close_element(std::string_view tag) override
    {
        const bool kept = kept_.back();
        kept_.pop_back();
        if (!kept || is_void(tag))
            return;
        out_ += "</";
        out_ += tag;
        out_ += '>';
    }

    void text(std::string_view text) override { out_ += escape_html(text); }

    std::string take() { return std::move(out_); }

private:
    const SanitizerPolicy& policy_;
    std::vector<bool> kept_;
    std::string out_;
};

} // namespace

std::string sanitize(std::string_view html, const SanitizerPolicy& policy)
{
    const auto pass = [&policy](std::string_view markup) {
        Sanitizer sanitizer(policy);
        parse(markup, sanitizer);
        return sanitizer.take();
    };
    // Without the markup of the elements that it drops, the kept elements can nest in a way that no parser
    // builds (a heading inside a heading, which an unknown element kept apart). Reading the result once more
    // gives the document that a mail reader will see, and the one that a further pass leaves unchanged.
    return pass(pass(html));
}

} // namespace tavrinox::text::html
