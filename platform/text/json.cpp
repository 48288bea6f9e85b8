#include "platform/text/json.h"

#include <cmath>
#include <limits>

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
    static const Json null;
    const Json* value = find(record, key);
    return value ? *value : null;
}

Json field_or(const Json& record, std::string_view key, Json fallback)
{
    if (const Json* value = find(record, key))
        return *value;
    return fallback;
}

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
    return field(record, *std::rbegin(keys));
}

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
    return truthy(value) ? to_text(value) : std::string(fallback);
}

std::optional<std::int64_t> try_integer(const Json& value)
{
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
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
        // The parser's own message quotes the document, which may hold a password or patient data.
        throw ValueError(fmt::format("Ungültiges JSON bei Byte {}", error.byte));
    } catch (const Json::out_of_range&) {
        throw ValueError("Ungültiges JSON: Zahl außerhalb des Wertebereichs");
    }
}

std::optional<Json> try_parse_json(std::string_view document)
{
    try {
        return std::optional<Json>(std::in_place, parse_json(document));
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

std::string dump_json(const Json& value, int indent, NonAscii non_ascii)
{
    return value.dump(indent, ' ', non_ascii == NonAscii::escape, Json::error_handler_t::replace);
}

} // namespace tavrinox::text
