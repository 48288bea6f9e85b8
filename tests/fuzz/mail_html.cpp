// The message of an export mail, as a user or a script writes it, and an HTML mail body turned into its plain text.
// What the sanitiser lets through has to parse back into allowed markup alone and come out of a second pass
// unchanged: a browser must not find in it an element or attribute that the sanitiser never wrote.

#include "blueprints/ausgabe/mail_html.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/text/html/parser.h"
#include "platform/text/html/plain_text.h"
#include "platform/text/html/sanitizer.h"
#include "platform/text/strings.h"

using namespace tavrinox;

namespace {

// The elements that the parser adds around any document.
bool is_document_frame(std::string_view tag)
{
    return tag == "html" || tag == "head" || tag == "body";
}

struct AllowedMarkupOnly : text::html::Visitor {
    const text::html::SanitizerPolicy& policy;

    explicit AllowedMarkupOnly(const text::html::SanitizerPolicy& policy)
        : policy(policy)
    {
    }

    Content open_element(std::string_view tag, const std::vector<text::html::Attribute>& attributes) override
    {
        if (!is_document_frame(tag) && !policy.tags.contains(tag))
            __builtin_trap();
        for (const text::html::Attribute& attribute : attributes)
            if (is_document_frame(tag) || !policy.attributes.contains(attribute.name))
                __builtin_trap();
        return Content::visit;
    }

    void text(std::string_view) override { }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const text::html::SanitizerPolicy& policy = ausgabe::mail_policy();
    try {
        // Trimmed, as the export mail sends it: blanks before the first element belong to no element.
        const std::string clean = ausgabe::sanitize_mail_html(input);
        AllowedMarkupOnly check(policy);
        text::html::parse(clean, check);
        if (ausgabe::sanitize_mail_html(clean) != clean)
            __builtin_trap();
    } catch (const ValueError&) { // NOLINT(bugprone-empty-catch): refusing the input is a right answer
    }
    try {
        const std::string plain = text::html_to_text(input);
        for (const std::string& line : text::split(plain, "\n"))
            if (!plain.empty() && (line.empty() || text::trim(line) != line))
                __builtin_trap();
    } catch (const ValueError&) { // NOLINT(bugprone-empty-catch): refusing the input is a right answer
    }
    return 0;
}
