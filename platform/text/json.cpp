/*
 * Parses, reads, converts, measures and writes JSON values. Both parsing routes first scan the raw
 * text for its depth, then either let the library build the value or build it through
 * FirstItemsOnly, which drops surplus elements of one list; syntax errors come out as ValueError
 * on both. The reading helpers rest on find and truthy: a missing field reads as null, and empty
 * or zero values give way to fallbacks where a helper asks for truthiness. The optional-returning
 * conversions carry the throwing ones.
 */
#include "platform/text/json.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/text/numbers.h"

template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace tavrinox::text {
namespace {

constexpr int max_depth = 100;

// Copying, comparing and dumping a value recurse, so its depth is bounded before it is built.
bool is_nested_too_deeply(std::string_view document)
{
    // Counts brackets without checking that they match, which is left to the parser. Brackets
    // inside strings don't count, and a backslash skips the next character, so that \" doesn't end
    // the string. A hundred open containers pass; the next one is refused.
    int depth = 0;
    bool in_string = false;
    for (std::size_t index = 0; index < document.size(); ++index) {
        const char character = document[index];
        if (character == '"')
            in_string = !in_string;
        else if (in_string)
            index += character == '\\' ? 1 : 0;
        else if (character == ']' || character == '}')
            --depth;
        else if ((character == '[' || character == '{') && ++depth > max_depth)
            return true;
    }
    return false;
}

// The library's number of the error for a number that no double holds.
constexpr int number_out_of_range = 406;

// The parser's own message quotes the document, which may hold a password or patient data.
[[noreturn]] void throw_invalid(std::size_t byte, int error_id)
{
    if (error_id == number_out_of_range)
        throw ValueError("Ungültiges JSON: Zahl außerhalb des Wertebereichs");
    throw ValueError(fmt::format("Ungültiges JSON bei Byte {}", byte));
}

// Builds the document as the library's own parser does, but leaves out the elements of one list beyond a number.
class FirstItemsOnly final : public nlohmann::json_sax<Json> {
public:
    // Keeps a reference to `root`, which must outlive the builder. An empty `list_key` selects the
    // root array, any other the array under that name in the root object.
    FirstItemsOnly(Json& root, std::string_view list_key, std::size_t max_items)
        : root_(root)
        , list_key_(list_key)
        , max_items_(max_items)
    {
    }

    std::size_t dropped() const { return dropped_; }

    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t value) override { return add(value); }
    bool number_unsigned(number_unsigned_t value) override { return add(value); }
    bool number_float(number_float_t value, const string_t&) override { return add(value); }
    bool string(string_t& value) override { return add(std::move(value)); }
    bool binary(binary_t& value) override { return add(Json::binary(std::move(value))); }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override
    {
        // Names inside a left-out element are ignored, since none of its values is placed.
        if (skipped_levels_ == 0)
            key_ = std::move(name);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override
    {
        // Throwing here ends the parse, so the caller gets no partly built document.
        throw_invalid(position, error.id);
    }

private:
    // Whether the next value is an element of the list, and if so, whether it is one too many.
    bool is_dropped()
    {
        // This counts as well as tests, so it must run once per value. With a maximum of 2, the
        // elements of [1,2,3,4] leave kept_ at 2 and dropped_ at 2. Only direct elements count,
        // because the list has to be the innermost open container.
        if (list_ == nullptr || open_.empty() || open_.back() != list_)
            return false;
        if (kept_ < max_items_) {
            ++kept_;
            return false;
        }
        ++dropped_;
        return true;
    }

    Json* place(Json value)
    {
        // The first value becomes the root. Later ones go to the innermost open container:
        // appended to an array, or stored under the last name read in an object, where a repeated
        // name replaces the earlier value.
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        Json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }

    bool add(Json value)
    {
        if (skipped_levels_ == 0 && !is_dropped())
            place(std::move(value));
        return true;
    }

    bool open(Json container)
    {
        // Inside a left-out element, skipped_levels_ is tested first, so nested containers deepen
        // the level without being counted as dropped.
        if (skipped_levels_ > 0 || is_dropped()) {
            ++skipped_levels_;
            return true;
        }
        // Settled before `container` is moved from and before open_ grows. A size of 1 means that
        // only the root is open, so an array of the same name deeper down is kept whole.
        const bool is_list = container.is_array()
            && (list_key_.empty() ? open_.empty() : open_.size() == 1 && root_.is_object() && key_ == list_key_);
        Json* opened = place(std::move(container));
        open_.push_back(opened);
        if (is_list)
            list_ = opened;
        return true;
    }

    bool close()
    {
        // Skipped containers lie inside the kept ones, so their levels unwind before open_ is
        // popped.
        if (skipped_levels_ > 0)
            --skipped_levels_;
        else
            open_.pop_back();
        return true;
    }

    Json& root_;
    const std::string list_key_;
    const std::size_t max_items_;
    // The containers being built, innermost last; elements are added to the innermost alone, so none of them moves.
    std::vector<Json*> open_;
    std::string key_;
    const Json* list_ = nullptr;
    std::size_t kept_ = 0;
    std::size_t dropped_ = 0;
    // How deep the reader is inside an element that is left out.
    std::size_t skipped_levels_ = 0;
};

// Searches the members in turn and returns a pointer into `record`, valid only while that member
// stays in place. A record that isn't an object has no fields.
const Json* find(const Json& record, std::string_view key)
{
    if (!record.is_object())
        return nullptr;
    for (const auto& [name, value] : record.get_ref<const Json::object_t&>()) {
        if (name == key)
            return &value;
    }
    return nullptr;
}

} // namespace

const Json& field(const Json& record, std::string_view key)
{
    // Static, so that the returned reference stays valid after the call. A missing field and one
    // holding null look the same to the caller.
    static const Json null;
    const Json* value = find(record, key);
    return value ? *value : null;
}

Json field_or(const Json& record, std::string_view key, Json fallback)
{
    // Only a missing field gives the fallback: for {"a":null}, asking for "a" returns null.
    // value_or replaces null too.
    if (const Json* value = find(record, key))
        return *value;
    return fallback;
}

// False for null, false, zero, "" and empty arrays and objects. The text "0" isn't empty and
// counts as true.
bool truthy(const Json& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0;
    if (value.is_string())
        return !value.get_ref<const std::string&>().empty();
    return !value.empty();
}

Json value_or(const Json& value, Json fallback)
{
    if (truthy(value))
        return value;
    return fallback;
}

const Json& first_field(const Json& record, std::initializer_list<std::string_view> keys)
{
    for (const auto key : keys) {
        if (const Json& value = field(record, key); truthy(value))
            return value;
    }
    // With no truthy field, the last key decides: {"a":"","b":0} read with "a", "b" gives 0, not
    // null. `keys` must therefore hold at least one name.
    return field(record, *std::rbegin(keys));
}

// A string comes out without quotes. Integers, arrays and objects are written as JSON, so a null
// inside an array stays "null" while a bare one becomes "None".
std::string to_text(const Json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return "None";
    if (value.is_boolean())
        return value.get<bool>() ? "True" : "False";
    if (value.is_number_float())
        return format_float(value.get<double>());
    return dump_json(value);
}

std::string text_or(const Json& value, std::string_view fallback)
{
    // Testing first keeps "None" out of the result, but 0 and false give the fallback as well.
    return truthy(value) ? to_text(value) : std::string(fallback);
}

std::optional<std::int64_t> try_integer(const Json& value)
{
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    // Must precede the next test, which holds for unsigned numbers too. Values above
    // 9223372036854775807 are capped there; converted directly, 18446744073709551615 would turn
    // into -1.
    if (value.is_number_unsigned())
        return std::min<std::uint64_t>(value.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max());
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float())
        return truncate(value.get<double>());
    if (value.is_string())
        return parse_integer(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<double> try_float(const Json& value)
{
    if (value.is_boolean())
        return value.get<bool>() ? 1.0 : 0.0;
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    if (value.is_number())
        return value.get<double>();
    if (value.is_string())
        return parse_float(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::int64_t to_integer(const Json& value)
{
    if (const auto number = try_integer(value))
        return *number;
    throw ValueError(fmt::format("Keine ganze Zahl: {}", dump_json(value)));
}

double to_float(const Json& value)
{
    if (const auto number = try_float(value))
        return *number;
    throw ValueError(fmt::format("Keine Zahl: {}", dump_json(value)));
}

Json parse_json(std::string_view document)
{
    if (is_nested_too_deeply(document))
        throw ValueError("Ungültiges JSON: zu tief verschachtelt");
    try {
        return Json::parse(document);
    } catch (const Json::parse_error& error) {
        throw_invalid(error.byte, error.id);
    } catch (const Json::out_of_range&) {
        // The library's range error isn't a parse_error, so it needs its own handler. The 0 is
        // never shown, as this error's message names no byte.
        throw_invalid(0, number_out_of_range);
    }
}

namespace {

// What the allocator adds to each block, and what a short text keeps inside its string.
constexpr std::size_t allocation_overhead = 16;
constexpr std::size_t short_text = 15;

std::size_t text_bytes(const std::string& text)
{
    // A capacity of 30 counts as 30 + 1 for the terminator + 16, which is 47; up to 15 the text
    // adds nothing to its string object.
    return text.capacity() > short_text ? text.capacity() + 1 + allocation_overhead : 0;
}

} // namespace

// Estimates memory by recursion, as deep as the value is nested. Each call counts its own Json, so
// parents add only their container and names: [1,2] comes to three Json objects, one array_t and
// 32 bytes of overhead.
std::size_t json_memory_bytes(const Json& value)
{
    std::size_t bytes = sizeof(Json);
    switch (value.type()) {
    case Json::value_t::string:
        bytes += sizeof(std::string) + allocation_overhead + text_bytes(value.get_ref<const std::string&>());
        break;
    case Json::value_t::binary:
        bytes += sizeof(Json::binary_t) + allocation_overhead + value.get_binary().capacity() + allocation_overhead;
        break;
    case Json::value_t::array:
        // One overhead is for the container object, the other for its block of elements; an empty
        // container is charged for both.
        bytes += sizeof(Json::array_t) + allocation_overhead + allocation_overhead;
        for (const Json& element : value)
            bytes += json_memory_bytes(element);
        break;
    case Json::value_t::object:
        bytes += sizeof(Json::object_t) + allocation_overhead + allocation_overhead;
        for (const auto& [name, member] : value.get_ref<const Json::object_t&>())
            bytes += sizeof(std::string) + text_bytes(name) + json_memory_bytes(member);
        break;
    default:
        break;
    }
    return bytes;
}

PartialJson parse_json_keeping_first(std::string_view document, std::string_view list_key, std::size_t max_items)
{
    if (is_nested_too_deeply(document))
        throw ValueError("Ungültiges JSON: zu tief verschachtelt");
    PartialJson parsed;
    FirstItemsOnly builder(parsed.value, list_key, max_items);
    // The result needs no check: parse_error throws, and the other callbacks return true. Left-out
    // elements are still read, so a syntax error in them refuses the document. For
    // {"items":[1,2,3]} with "items" and 2, the value is {"items":[1,2]} and `dropped` is 1.
    Json::sax_parse(document, &builder);
    parsed.dropped = builder.dropped();
    return parsed;
}

std::optional<Json> try_parse_json(std::string_view document)
{
    try {
        return std::optional<Json>(std::in_place, parse_json(document));
    } catch (const ValueError&) {
        // Only refused documents end up here; other exceptions, such as std::bad_alloc, pass
        // through.
        return std::nullopt;
    }
}

std::string dump_json(const Json& value, int indent, NonAscii non_ascii)
{
    // Invalid UTF-8 in a string is written as U+FFFD, where the library's default handler would
    // throw. A negative `indent` puts everything on one line.
    return value.dump(indent, ' ', non_ascii == NonAscii::escape, Json::error_handler_t::replace);
}

} // namespace tavrinox::text
