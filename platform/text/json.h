// The JSON type of records and settings, and the rules by which its loosely typed values are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrinox {

// Keeps its keys in order. Beware that `Json x{y}` makes an array; write `Json x = y`.
using Json = nlohmann::ordered_json;

} // namespace tavrinox

extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace tavrinox::text {

// The value under `key`; null when it is absent or `record` is no object.
const Json& field(const Json& record, std::string_view key);

// The value under `key`, even a null; `fallback` only when it is absent.
Json field_or(const Json& record, std::string_view key, Json fallback);

// False for null, false, zero, and an empty text, array or object. The texts "0" and "false" are true.
bool truthy(const Json& value);

// `value` when it is truthy, else `fallback`.
Json value_or(const Json& value, Json fallback);

// The first truthy value under one of `keys`, else whatever the last of them holds.
const Json& first_field(const Json& record, std::initializer_list<std::string_view> keys);

// The text form: a text as it is, "None", "True", "False", "7", "7.0"; arrays and objects as JSON.
std::string to_text(const Json& value);

// The text form of a truthy value, else `fallback`.
std::string text_or(const Json& value, std::string_view fallback = {});

// Numbers are cut towards zero and saturate, booleans give 0 and 1, and texts must pass `parse_integer`.
std::optional<std::int64_t> try_integer(const Json& value);
std::optional<double> try_float(const Json& value);

// As above, but throw ValueError.
std::int64_t to_integer(const Json& value);
double to_float(const Json& value);

// Throws ValueError for anything but one JSON value in valid UTF-8, nested at most 100 levels deep.
Json parse_json(std::string_view document);
std::optional<Json> try_parse_json(std::string_view document);

struct PartialJson {
    Json value;
    // How many elements of the list were read and left out.
    std::size_t dropped = 0;
};

// As parse_json(), but of the array under `list_key` of the top-level object only the first `max_items` elements
// are built: the others are read and checked like the rest of the document, but cost no memory. An empty `list_key`
// names the document itself, when it is an array. For the lists of a peer, which may send far more than it was asked
// for.
PartialJson parse_json_keeping_first(std::string_view document, std::string_view list_key, std::size_t max_items);

// About how many bytes of memory `value` takes, its own allocations and theirs included: what a cache that keeps it
// holds, which for a peer's answer is many times the size of its text.
std::size_t json_memory_bytes(const Json& value);

enum class NonAscii { keep, escape };

// Compact when `indent` is negative. Invalid UTF-8 becomes U+FFFD instead of an error.
std::string dump_json(const Json& value, int indent = -1, NonAscii non_ascii = NonAscii::keep);

} // namespace tavrinox::text
