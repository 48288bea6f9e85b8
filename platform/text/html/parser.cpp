#include "platform/text/html/parser.h"

#include <algorithm>
#include <memory_resource>
#include <span>
#include <utility>

#include <gumbo.h>

#include "platform/errors.h"

namespace tavrinox::text::html {

namespace {

// Parsing takes time that is quadratic in the depth of nesting.
constexpr std::ptrdiff_t max_tags = 10'000;

[[noreturn]] void refuse()
{
    throw ValueError("Der HTML-Text ist zu umfangreich.");
}

// Debian's gumbo takes an allocator. The copy that the Windows build is made with allocates by itself, bounds
// the depth of nesting instead (and says so in its output), and frees the output with a call of its own.
template <typename Options>
concept takes_allocator = requires(Options options) { options.allocator; };

// Owns all that the parser allocates. Repairing misnested markup can multiply its elements, hence the budget;
// and the parser's own clean-up, which recurses as deep as the document, is not needed.
class Arena {
public:
    explicit Arena(std::size_t input_size)
        : budget_((std::size_t{64} << 20) + (16 * input_size))
    {
    }

    template <typename Options = GumboOptions>
    Options options()
    {
        Options options = kGumboDefaultOptions;
        if constexpr (takes_allocator<Options>) {
            options.userdata = this;
            options.allocator = [](void* arena, std::size_t size) {
                return static_cast<Arena*>(arena)->allocate(size);
            };
            options.deallocator = [](void*, void*) { };
        }
        options.max_errors = 0;
        return options;
    }

private:
    void* allocate(std::size_t size)
    {
        if (size > budget_)
            refuse();
        budget_ -= size;
        return memory_.allocate(std::max<std::size_t>(size, 1));
    }

    std::pmr::monotonic_buffer_resource memory_;
    std::size_t budget_;
};

// What the parser made. Without an arena of ours, the parser frees it.
template <typename Output>
struct Document {
    explicit Document(Output* parsed)
        : output(parsed)
    {
        // The first status, zero, is success; any other means the parser gave up on the nesting.
        if constexpr (requires { parsed->status; }) {
            if (parsed->status != decltype(parsed->status){}) {
                release();
                refuse();
            }
        }
    }
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    ~Document() { release(); }

    void release()
    {
        if constexpr (!takes_allocator<GumboOptions>)
            gumbo_destroy_output(std::exchange(output, nullptr));
    }

    Output* output;
};

std::vector<Attribute> attributes_of(const GumboElement& element)
{
    std::vector<Attribute> attributes;
    for (const void* entry : std::span(element.attributes.data, element.attributes.length)) {
        const auto* attribute = static_cast<const GumboAttribute*>(entry);
        attributes.push_back({attribute->name, attribute->value});
    }
    return attributes;
}

} // namespace

void parse(std::string_view html, Visitor& visitor)
{
    if (html.empty())
        return;
    if (std::ranges::count(html, '<') > max_tags)
        refuse();
    Arena arena(html.size());
    const GumboOptions options = arena.options();
    const Document parsed(gumbo_parse_with_options(&options, html.data(), html.size()));
    const GumboOutput* document = parsed.output;

    struct OpenElement {
        const GumboElement* element;
        unsigned next_child;
    };
    std::vector<OpenElement> open;
    const auto enter = [&](const GumboNode& node) {
        if (node.type == GUMBO_NODE_ELEMENT || node.type == GUMBO_NODE_TEMPLATE) {
            const GumboElement& element = node.v.element;
            const auto content = visitor.open_element(gumbo_normalized_tagname(element.tag), attributes_of(element));
            if (content == Visitor::Content::visit)
                open.push_back({&element, 0});
        } else if (node.type != GUMBO_NODE_COMMENT) {
            visitor.text(node.v.text.text);
        }
    };

    enter(*document->root);
    while (!open.empty()) {
        auto& [element, next_child] = open.back();
        if (next_child < element->children.length) {
            enter(*static_cast<const GumboNode*>(element->children.data[next_child++]));
        } else {
            visitor.close_element(gumbo_normalized_tagname(element->tag));
            open.pop_back();
        }
    }
}

} // namespace tavrinox::text::html
