#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dicom/tags.h"

namespace tavrinox::dicom {

// One attribute's value, decoded. Empty when the attribute is present without a value.
class Value {
public:
    explicit Value(std::string text);

    // UTF-8 without padding. Several values are joined by backslashes; binary numbers are given in decimal.
    const std::string& text() const { return text_; }

    // The number of values.
    std::size_t size() const;

    // Nothing when there is no such value, or when it is not a finite number or a whole number respectively.
    std::optional<double> number(std::size_t index = 0) const;
    std::optional<std::int64_t> integer(std::size_t index = 0) const;

    // All values. Throws ValueError when one of them is not a number.
    std::vector<double> numbers() const;

private:
    std::string text_;
};

class DataSet;

// An attribute as it is stored, with binary numbers in little-endian order.
struct Element {
    std::string vr{};
    std::string bytes{};
    // The items of a sequence. No default member initializer: that would need DataSet complete here,
    // which clang enforces.
    std::vector<DataSet> items;
    // `bytes` holds the items of encapsulated pixel data, as in a compressed icon.
    bool encapsulated = false;
};

// Attributes in tag order. Any number of threads may read one data set at once.
class DataSet {
public:
    // At the top level only.
    std::optional<Value> get(Tag tag) const;

    // At the top level, or else the first of find_all().
    std::optional<Value> find(Tag tag) const;

    // Every occurrence at any depth: in tag order, with the items of a sequence right after the sequence.
    std::vector<Value> find_all(Tag tag) const;

    // At the top level. The fallback stands in for an absent attribute, not for an empty one.
    std::string text(Tag tag, std::string_view fallback = "") const;

    // At the top level. The fallback stands in for an absent or empty attribute; other text throws ValueError.
    std::int64_t integer(Tag tag, std::int64_t fallback) const;

    // Takes UTF-8. It is stored as such in a data set that declares UTF-8, and otherwise as ISO 8859-1 with "?"
    // for other characters; so call use_latin1() on a data set that was read.
    void set(Tag tag, std::string_view text);
    void set(Tag tag, std::uint16_t number);

    // Declares the character set "ISO_IR 100" and re-encodes the texts that are there already, at any depth.
    void use_latin1();

    // By tag number, for the reader and the writer.
    std::map<std::uint32_t, Element>& elements() { return elements_; }
    const std::map<std::uint32_t, Element>& elements() const { return elements_; }

private:
    std::map<std::uint32_t, Element> elements_;
};

} // namespace tavrinox::dicom
