/*
 * Implements the values that template expressions compute with. A value holds its JSON through a
 * shared pointer, and what part() takes from it points into the same tree, so nested data is
 * reached without copying it. at() and elements() branch on the kind of data that json() returns,
 * and at() indexes lists and texts through elements(). Scope finds a name by walking from the
 * innermost scope outwards.
 */
#include "platform/jinja/value.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/text/strings.h"

namespace tavrinox::jinja {

namespace {

// A negative index counts from the end: with 3 elements, -1 gives 2, while -4 gives -1 and so no
// position.
std::optional<std::size_t> position_of(const Json& index, std::size_t size)
{
    if (!index.is_number_integer())
        return std::nullopt;
    auto position = index.get<std::int64_t>();
    if (position < 0)
        position += static_cast<std::int64_t>(size);
    if (position < 0 || std::cmp_greater_equal(position, size))
        return std::nullopt;
    return static_cast<std::size_t>(position);
}

std::vector<Value> characters_of(std::string_view text)
{
    std::vector<Value> characters;
    while (!text.empty()) {
        std::size_t length = 1;
        // UTF-8 continuation bytes have the form 10xxxxxx, so they stay with the byte that leads
        // them: the two bytes of "ä" become one character.
        while (length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0U) == 0x80U)
            ++length;
        characters.emplace_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return characters;
}

} // namespace

Value::Value(Json data)
    : data_(std::make_shared<const Json>(std::move(data)))
{
}

Value Value::borrowed(const Json& data)
{
    // Aliasing an empty shared pointer gives one that points at the data but owns nothing, yet
    // counts as set, so is_defined() holds.
    return Value().part(data);
}

Value Value::markup(std::string html)
{
    Value value(std::move(html));
    value.is_markup_ = true;
    return value;
}

Value Value::callable(Callable function)
{
    Value value;
    value.callable_ = std::make_shared<const Callable>(std::move(function));
    return value;
}

Value Value::part(const Json& data) const
{
    Value value;
    // Points at the part but shares ownership of the whole tree, which therefore lives as long as
    // any part taken from it.
    value.data_ = std::shared_ptr<const Json>(data_, &data);
    return value;
}

bool Value::is_true() const
{
    return callable_ || text::truthy(json());
}

const Json& Value::json() const
{
    // Static because a reference to it is returned, for callables and undefined values alike.
    static const Json null;
    return data_ ? *data_ : null;
}

std::string Value::text() const
{
    return data_ ? text::to_text(*data_) : std::string();
}

std::string Value::html() const
{
    return is_markup_ ? text() : text::escape_html(text());
}

Value Value::at(const Json& key) const
{
    // A missing member gives an undefined value, and only a further lookup into that throws: with
    // an empty map a, a.b is undefined and a.b.c fails.
    if (!is_defined())
        throw ValueError(fmt::format("cannot take '{}' of an undefined value", text::to_text(key)));

    const Json& data = json();
    if (data.is_object() && key.is_string()) {
        const auto member = data.find(key.get_ref<const std::string&>());
        return member == data.end() ? Value() : part(*member);
    }
    if (data.is_array() || data.is_string()) {
        const auto all = elements();
        if (const auto position = position_of(key, all.size()))
            return all[*position];
    }
    return {};
}

std::vector<Value> Value::elements() const
{
    const Json& data = json();
    if (data.is_string())
        return characters_of(data.get_ref<const std::string&>());
    // Defined null, numbers and callables throw here, while an undefined value passes and gives an
    // empty list, since JSON null has nothing to iterate over.
    if (is_defined() && !data.is_structured())
        throw ValueError(fmt::format("'{}' has no elements", text()));

    std::vector<Value> result;
    for (auto element = data.begin(); element != data.end(); ++element)
        result.push_back(data.is_object() ? Value(element.key()) : part(*element));
    return result;
}

Value Value::call(const Arguments& arguments) const
{
    if (!callable_)
        throw ValueError("only macros and functions can be called");
    return (*callable_)(arguments);
}

Value Arguments::get(std::size_t position, std::string_view name, Value fallback) const
{
    // Position wins over name when an argument is given both ways.
    if (position < positional.size())
        return positional[position];
    for (const auto& [keyword, value] : keywords) {
        if (keyword == name)
            return value;
    }
    return fallback;
}

Value Scope::get(std::string_view name) const
{
    for (const Scope* scope = this; scope; scope = scope->enclosing_) {
        for (const auto& [known, value] : scope->variables_) {
            if (known == name)
                return value;
        }
    }
    return {};
}

void Scope::set(const std::string& name, Value value)
{
    // Keeps each name once in a scope; get() returns the first match, so an older entry left in
    // place would hide the new one.
    std::erase_if(variables_, [&](const auto& variable) { return variable.first == name; });
    variables_.emplace_back(name, std::move(value));
}

} // namespace tavrinox::jinja
