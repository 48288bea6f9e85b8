// The words of an enum's values, written once for reading a word into the enum and for writing a value out. Each
// row pairs a value with a word: a value's first row gives the word that it is written as, and its later rows are
// other words that read as the same value.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/text/strings.h"

namespace tavrinox::text {

template <class Enum>
struct EnumWord {
    Enum value;
    std::string_view word;
};

// The word that `value` is written as; empty when no row has the value.
template <class Enum, std::size_t size>
constexpr std::string_view word_of(const EnumWord<Enum> (&words)[size], Enum value)
{
    for (const EnumWord<Enum>& row : words) {
        if (row.value == value)
            return row.word;
    }
    return {};
}

// The value of the first row whose word is `word`, regardless of ASCII case; nothing when no row has it.
template <class Enum, std::size_t size>
std::optional<Enum> value_of(const EnumWord<Enum> (&words)[size], std::string_view word)
{
    for (const EnumWord<Enum>& row : words) {
        if (equals_ignoring_ascii_case(row.word, word))
            return row.value;
    }
    return std::nullopt;
}

} // namespace tavrinox::text
