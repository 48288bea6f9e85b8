/*
 * Turns stored attribute bytes into decoded values and texts back into bytes. A lookup passes the
 * element to decode(), which picks binary numbers or text by value representation; the numeric
 * accessors of Value then parse that text again. Searches and re-encoding walk down through
 * sequence items and take the character set along. Setting a text depends on the character set
 * declared at that moment, so the declaration has to be settled first.
 */
#include "platform/dicom/data_set.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/dicom/character_sets.h"
#include "platform/dicom/encoding.h"
#include "platform/errors.h"
#include "platform/text/code_pages.h"
#include "platform/text/numbers.h"
#include "platform/text/strings.h"

namespace tavrinox::dicom {

namespace {

using namespace std::string_view_literals;

std::string without_padding(std::string_view bytes)
{
    // The literal needs its sv suffix: as a plain C string it would end before the NUL, and NUL
    // padding would stay.
    return text::trim_end(bytes, " \0"sv);
}

// An item inherits the character set of the data set around it unless it declares its own.
std::string character_set_of(const DataSet& data, const std::string& inherited = {})
{
    const auto found = data.elements().find(tag::SpecificCharacterSet.number);
    // A declaration that is present but empty counts as declared and does not fall back to the
    // inherited one.
    return found == data.elements().end() ? inherited : without_padding(found->second.bytes.substr(0, 64));
}

template <typename Number>
std::string numbers_as_text(std::string_view bytes)
{
    std::string result;
    // Bytes that do not fill a whole number are dropped: five bytes read as 16-bit numbers give
    // two.
    for (; bytes.size() >= sizeof(Number); bytes.remove_prefix(sizeof(Number))) {
        Number number{};
        std::memcpy(&number, bytes.data(), sizeof number);
        // fmt writes the shortest digits that identify the number in its own type, so a float of
        // 0.1 becomes "0.1" and not the longer expansion of a double.
        result += fmt::format("{}{}", result.empty() ? "" : "\\", number);
    }
    return result;
}

Value decode(const Element& element, Tag tag, std::string_view character_set)
{
    // Where the stored representation is unknown, the one that the caller's tag carries decides.
    const std::string_view vr = element.vr == "UN" ? tag.vr : element.vr;
    if (vr == "US")
        return Value{numbers_as_text<std::uint16_t>(element.bytes)};
    if (vr == "SS")
        return Value{numbers_as_text<std::int16_t>(element.bytes)};
    if (vr == "UL")
        return Value{numbers_as_text<std::uint32_t>(element.bytes)};
    if (vr == "SL")
        return Value{numbers_as_text<std::int32_t>(element.bytes)};
    if (vr == "FL")
        return Value{numbers_as_text<float>(element.bytes)};
    if (vr == "FD")
        return Value{numbers_as_text<double>(element.bytes)};
    return Value{decode_text(without_padding(element.bytes), character_set)};
}

// Appends in depth-first order, an element before the contents of its items, which find() relies
// on for its first match.
void collect(const DataSet& data, Tag tag, const std::string& inherited, std::vector<Value>& values)
{
    const std::string character_set = character_set_of(data, inherited);
    for (const auto& [number, element] : data.elements()) {
        if (number == tag.number)
            values.push_back(decode(element, tag, character_set));
        for (const DataSet& item : element.items)
            collect(item, tag, character_set, values);
    }
}

void recode_to_latin1(DataSet& data, const std::string& inherited)
{
    // Has to be read before the declaration is erased below; the items need it too, as they may
    // inherit it.
    const std::string character_set = character_set_of(data, inherited);
    data.elements().erase(tag::SpecificCharacterSet.number);
    for (auto& [number, element] : data.elements()) {
        // Other representations keep their bytes unchanged.
        if (is_one_of(element.vr, "LO LT PN SH ST UC UT"))
            element.bytes = text::to_latin1(decode_text(without_padding(element.bytes), character_set));
        for (DataSet& item : element.items)
            recode_to_latin1(item, character_set);
    }
}

std::optional<double> finite_number(std::string_view digits)
{
    const std::optional<double> number = text::parse_float(text::trim(digits));
    return number && std::isfinite(*number) ? number : std::nullopt;
}

} // namespace

Value::Value(std::string text)
    : text_(std::move(text))
{
}

std::size_t Value::size() const
{
    // "1\2\3" has two backslashes and so three values; a lone backslash separates two empty ones.
    return text_.empty() ? 0 : static_cast<std::size_t>(std::ranges::count(text_, '\\')) + 1;
}

std::optional<double> Value::number(std::size_t index) const
{
    std::string_view rest = text_;
    // Drops one leading value per step: for index 1, "1\2\3" becomes "2\3", of which the part
    // before the next backslash is parsed.
    for (; index > 0; --index) {
        const auto parts = text::split_once(rest, "\\");
        if (!parts)
            return std::nullopt;
        rest = parts->second;
    }
    return finite_number(rest.substr(0, rest.find('\\')));
}

std::optional<std::int64_t> Value::integer(std::size_t index) const
{
    const std::optional<double> value = number(index);
    // Up to 2^53 a double holds whole numbers exactly; the limit also keeps the cast below within
    // range.
    if (!value || *value != std::trunc(*value) || std::abs(*value) > 0x1p53)
        return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

std::vector<double> Value::numbers() const
{
    std::vector<double> result;
    if (text_.empty())
        return result;
    for (const std::string& digits : text::split(text_, "\\")) {
        const std::optional<double> value = finite_number(digits);
        if (!value)
            throw ValueError(fmt::format("DICOM-Wert ist keine Zahl: {:.64}", digits));
        result.push_back(*value);
    }
    return result;
}

std::optional<Value> DataSet::get(Tag tag) const
{
    const auto found = elements_.find(tag.number);
    if (found == elements_.end())
        return std::nullopt;
    return decode(found->second, tag, character_set_of(*this));
}

std::optional<Value> DataSet::find(Tag tag) const
{
    if (auto value = get(tag))
        return value;
    // The top level has no such attribute at this point, so whatever turns up here lies inside a
    // sequence.
    std::vector<Value> values = find_all(tag);
    if (values.empty())
        return std::nullopt;
    return std::move(values.front());
}

std::vector<Value> DataSet::find_all(Tag tag) const
{
    std::vector<Value> values;
    collect(*this, tag, {}, values);
    return values;
}

std::string DataSet::text(Tag tag, std::string_view fallback) const
{
    const std::optional<Value> value = get(tag);
    return value ? value->text() : std::string{fallback};
}

std::int64_t DataSet::integer(Tag tag, std::int64_t fallback) const
{
    const std::optional<Value> value = get(tag);
    if (!value || value->size() == 0)
        return fallback;
    // Looks at the first value alone; further ones are ignored.
    const std::optional<std::int64_t> number = value->integer();
    if (!number)
        throw ValueError(fmt::format("DICOM-Wert ist keine ganze Zahl: {:.64}", value->text()));
    return *number;
}

void DataSet::set(Tag tag, std::string_view text)
{
    const bool is_utf8 = character_set_of(*this) == utf8_character_set;
    elements_[tag.number] = {.vr = std::string{tag.vr}, .bytes = is_utf8 ? std::string{text} : text::to_latin1(text)};
}

void DataSet::set(Tag tag, std::uint16_t number)
{
    // 512 is stored as the bytes 00 02 under "US", and as the digits "512" under any other
    // representation.
    elements_[tag.number] = {.vr = std::string{tag.vr},
                             .bytes = tag.vr == "US" ? little_endian(number, 2) : std::to_string(number)};
}

void DataSet::use_latin1()
{
    // Comes first because it decodes by the old declaration and then removes it, in the items as
    // well.
    recode_to_latin1(*this, {});
    set(tag::SpecificCharacterSet, latin1_character_set);
}

} // namespace tavrinox::dicom
