/*
 * Supplies the operators, filters, methods and tests of the template language as functions looked
 * up by name. An operator works on two Values, and the others on a subject and its Arguments. The
 * four find functions search fixed tables and throw ValueError for an unknown name, as the
 * functions found there do for many operands they cannot handle. Most results are new Values, and
 * text operations take care to carry the markup flag along.
 */
#include "platform/jinja/builtins.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/text/strings.h"

namespace tavrinox::jinja {

namespace {

template <typename Entry>
Entry find_in(const std::map<std::string_view, Entry>& table, std::string_view kind, std::string_view name)
{
    const auto found = table.find(name);
    if (found == table.end())
        throw ValueError(fmt::format("unknown {} '{}'", kind, name));
    return found->second;
}

bool equal(const Value& left, const Value& right)
{
    // The first test keeps an undefined value from equalling a defined one, whatever their JSON
    // is.
    return left.is_defined() == right.is_defined() && left.json() == right.json();
}

bool less(const Value& left, const Value& right)
{
    const Json& first = left.json();
    const Json& second = right.json();
    // Json would also order values of different types, by type, which would give an answer without
    // meaning. Booleans are not numbers here, so comparing true with 2 throws.
    if (!(first.is_number() && second.is_number()) && !(first.is_string() && second.is_string()))
        throw ValueError(fmt::format("cannot compare '{}' with '{}'", left.text(), right.text()));
    return first < second;
}

bool contains(const Value& container, const Value& item)
{
    // Two strings are searched as text, so an empty item is found in any string. Other pairs
    // compare the item with each element by equal().
    if (container.json().is_string() && item.json().is_string())
        return container.text().find(item.text()) != std::string::npos;
    return std::ranges::any_of(container.elements(), [&](const Value& element) { return equal(element, item); });
}

Value concatenate(const Value& left, const Value& right)
{
    // As soon as one side is markup, both contribute their html() form. Using text() for a plain
    // side would put its characters into the markup as they stand.
    if (left.is_markup() || right.is_markup())
        return Value::markup(left.html() + right.html());
    return Value(left.text() + right.text());
}

// Operands are kept to 32 bits, so that no result can overflow.
std::int64_t operand(const Value& value)
{
    // The largest product, -2^31 times -2^31, is 2^62 and fits. Floats are refused even when
    // whole, such as 2.0, and a result beyond 32 bits cannot be an operand again.
    if (!value.json().is_number_integer() || !std::in_range<std::int32_t>(value.json().get<std::int64_t>()))
        throw ValueError(fmt::format("cannot calculate with '{}'", value.text()));
    return value.json().get<std::int64_t>();
}

Value add(const Value& left, const Value& right)
{
    if (left.json().is_string() && right.json().is_string())
        return concatenate(left, right);
    return Value(operand(left) + operand(right));
}

// Rounds down, not towards zero.
std::int64_t quotient(const Value& left, const Value& right)
{
    if (operand(right) == 0)
        throw ValueError("division by zero");
    // -7 // 2 is floor(-3.5) = -4. The % operator builds on this: -7 - (-4 * 2) = 1, so a
    // remainder takes the sign of the divisor. A double holds 32-bit operands exactly.
    return std::llround(std::floor(static_cast<double>(operand(left)) / static_cast<double>(operand(right))));
}

// Writes lists and maps itself to get a space after each comma and colon, and calls itself for the
// nested values. Keys go through the same path as strings, so they are quoted and escaped too.
void append_json(const Json& data, std::string& output)
{
    if (!data.is_structured()) {
        output += text::dump_json(data, -1, text::NonAscii::escape);
        return;
    }
    output += data.is_object() ? '{' : '[';
    for (auto element = data.begin(); element != data.end(); ++element) {
        if (element != data.begin())
            output += ", ";
        if (data.is_object()) {
            append_json(element.key(), output);
            output += ": ";
        }
        append_json(*element, output);
    }
    output += data.is_object() ? '}' : ']';
}

// The result can stand in a script element or in a single-quoted attribute.
Value to_json(const Value& subject, const Arguments&)
{
    if (!subject.is_defined())
        throw ValueError("an undefined value has no JSON form");
    std::string json;
    append_json(subject.json(), json);

    std::string safe;
    for (const char character : json) {
        if (character == '<' || character == '>' || character == '&' || character == '\'')
            safe += fmt::format("\\u{:04x}", static_cast<int>(character));
        else
            safe += character;
    }
    return Value::markup(std::move(safe));
}

Value to_int(const Value& subject, const Arguments& arguments)
{
    // The value passes through a floating-point number first. If either conversion yields nothing,
    // the argument `default` is returned, or 0 without one.
    const auto number = text::try_float(subject.json());
    const auto integer = number ? text::try_integer(*number) : std::nullopt;
    return integer ? Value(*integer) : arguments.get(0, "default", Value(0));
}

Value or_default(const Value& subject, const Arguments& arguments)
{
    // Normally only an undefined subject is replaced. If the second argument is true, so is a
    // defined one that does not count as true.
    const bool usable = arguments.get(1, "boolean").is_true() ? subject.is_true() : subject.is_defined();
    return usable ? subject : arguments.get(0, "default_value", Value(""));
}

Value join(const Value& subject, const Arguments& arguments)
{
    Value joined("");
    Value separator("");
    for (const Value& element : subject.elements()) {
        joined = concatenate(concatenate(joined, separator), element);
        // Set only after an element has been added, so no separator leads the result. Joining a, b
        // and c with a dash gives a-b-c, and an empty list gives an empty string. One markup
        // element or separator makes the whole result markup.
        separator = arguments.get(0, "d");
    }
    return joined;
}

// Markup stays markup when its text is changed.
Value with_text(const Value& subject, std::string text)
{
    return subject.is_markup() ? Value::markup(std::move(text)) : Value(std::move(text));
}

Value lower(const Value& subject, const Arguments&)
{
    return with_text(subject, text::lower(subject.text()));
}

Value upper(const Value& subject, const Arguments&)
{
    return with_text(subject, text::upper(subject.text()));
}

// The reference points into the Json of `subject` and is valid only as long as that lives.
const Json::object_t& members_of(const Value& subject)
{
    if (!subject.json().is_object())
        throw ValueError(fmt::format("'{}' is not a map", subject.text()));
    return subject.json().get_ref<const Json::object_t&>();
}

Value get(const Value& subject, const Arguments& arguments)
{
    // Called just for its check, so that a subject other than a map throws instead of yielding the
    // default.
    members_of(subject);
    const Value member = subject.at(arguments.get(0, "key").json());
    return member.is_defined() ? member : arguments.get(1, "default", Value(nullptr));
}

template <typename Projection>
Value list_members(const Value& subject, Projection project)
{
    // Starts as an array, because a default Json is null and an empty map has to give an empty
    // list. Keys, values and items share this loop and therefore their order.
    Json list = Json::array();
    for (const auto& [key, value] : members_of(subject))
        list.push_back(project(key, value));
    return Value(std::move(list));
}

Value items(const Value& subject, const Arguments&)
{
    // Each member becomes a pair: a map with 1 under "a" gives [["a", 1]].
    return list_members(subject, [](const std::string& key, const Json& value) { return Json::array({key, value}); });
}

Value keys(const Value& subject, const Arguments&)
{
    return list_members(subject, [](const std::string& key, const Json&) { return key; });
}

Value values(const Value& subject, const Arguments&)
{
    return list_members(subject, [](const std::string&, const Json& value) { return value; });
}

} // namespace

Operator find_operator(std::string_view symbol)
{
    using V = const Value&;
    // The other order comparisons derive from less(): a <= b holds if b is not less than a. Both
    // forms of "in" swap their operands, since the container stands on the right. A symbol must
    // match exactly, so "not in" needs its single space.
    static const std::map<std::string_view, Operator> operators{
        {"==", [](V a, V b) { return Value(equal(a, b)); }},
        {"!=", [](V a, V b) { return Value(!equal(a, b)); }},
        {"<", [](V a, V b) { return Value(less(a, b)); }},
        {"<=", [](V a, V b) { return Value(!less(b, a)); }},
        {">", [](V a, V b) { return Value(less(b, a)); }},
        {">=", [](V a, V b) { return Value(!less(a, b)); }},
        {"in", [](V a, V b) { return Value(contains(b, a)); }},
        {"not in", [](V a, V b) { return Value(!contains(b, a)); }},
        {"~", concatenate},
        {"+", add},
        {"-", [](V a, V b) { return Value(operand(a) - operand(b)); }},
        {"*", [](V a, V b) { return Value(operand(a) * operand(b)); }},
        {"//", [](V a, V b) { return Value(quotient(a, b)); }},
        {"%", [](V a, V b) { return Value(operand(a) - (quotient(a, b) * operand(b))); }},
    };
    return find_in(operators, "operator", symbol);
}

Builtin find_filter(std::string_view name)
{
    using V = const Value&;
    using A = const Arguments&;
    // "e" and "safe" both return markup, but "e" takes the html() form, while "safe" declares the
    // text to be markup as it stands. "string" and "trim" keep the kind of the subject.
    static const std::map<std::string_view, Builtin> filters{
        {"default", or_default},
        {"e", [](V subject, A) { return Value::markup(subject.html()); }},
        {"int", to_int},
        {"join", join},
        {"length", [](V subject, A) { return Value(subject.elements().size()); }},
        {"lower", lower},
        {"safe", [](V subject, A) { return Value::markup(subject.text()); }},
        {"string", [](V subject, A) { return with_text(subject, subject.text()); }},
        {"tojson", to_json},
        {"trim", [](V subject, A) { return with_text(subject, text::trim(subject.text())); }},
        {"upper", upper},
    };
    return find_in(filters, "filter", name);
}

Builtin find_method(std::string_view name)
{
    // Methods have the same signature as filters, so lower and upper serve as both.
    static const std::map<std::string_view, Builtin> methods{{"get", get},     {"items", items}, {"keys", keys},
                                                             {"lower", lower}, {"upper", upper}, {"values", values}};
    return find_in(methods, "method", name);
}

Builtin find_test(std::string_view name)
{
    using V = const Value&;
    using A = const Arguments&;
    // An undefined subject is not none, hence the extra test before its JSON is compared with
    // null.
    static const std::map<std::string_view, Builtin> tests{
        {"defined", [](V subject, A) { return Value(subject.is_defined()); }},
        {"none", [](V subject, A) { return Value(subject.is_defined() && subject.json().is_null()); }},
        {"undefined", [](V subject, A) { return Value(!subject.is_defined()); }},
    };
    return find_in(tests, "test", name);
}

} // namespace tavrinox::jinja
