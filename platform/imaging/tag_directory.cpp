/*
 * Reads the first directory of a TIFF structure into `ImageInfo::tags` as text, then derives the
 * resolution from those tags. `read_entries` walks the entries, and for a type that `field_size`
 * knows, `read_value` turns the bytes into one string, with `read_number` decoding the numeric
 * types. One `ByteReader` carries position and byte order through all of these, so each call must
 * leave it where the next expects it. `stated_dpi` works on the finished strings, not on the
 * bytes, and so runs last.
 */
#include <cmath>

#include <fmt/format.h>

#include "platform/imaging/byte_reader.h"
#include "platform/imaging/formats.h"
#include "platform/text/code_pages.h"
#include "platform/text/numbers.h"
#include "platform/text/strings.h"

namespace tavrinox::imaging {

namespace {

// Just the types that need handling of their own. Others, such as 3 and 4, are read as unsigned
// numbers of the size that `field_size` gives.
enum FieldType : std::uint16_t {
    byte = 1,
    ascii = 2,
    rational = 5,
    undefined = 7,
    signed_short = 8,
    signed_long = 9,
    signed_rational = 10,
    single_float = 11,
    double_float = 12,
};

// Longer values are tables and embedded files, which describe nothing.
constexpr std::uint64_t max_value_bytes = 4096;
constexpr std::uint64_t max_entries = 1024;

std::string tag_name(std::uint16_t number)
{
    static const std::map<std::uint16_t, std::string_view> names{
        {256, "ImageWidth"},
        {257, "ImageLength"},
        {258, "BitsPerSample"},
        {259, "Compression"},
        {262, "PhotometricInterpretation"},
        {269, "DocumentName"},
        {270, "ImageDescription"},
        {271, "Make"},
        {272, "Model"},
        {274, "Orientation"},
        {277, "SamplesPerPixel"},
        {282, "XResolution"},
        {283, "YResolution"},
        {285, "PageName"},
        {296, "ResolutionUnit"},
        {305, "Software"},
        {306, "DateTime"},
        {315, "Artist"},
        {316, "HostComputer"},
    };
    const auto found = names.find(number);
    return found == names.end() ? std::to_string(number) : std::string{found->second};
}

// 0 for a type that is not known.
std::size_t field_size(std::uint16_t type)
{
    // The index is the type number: a rational (5) takes 8 bytes, two numbers of 4.
    static constexpr std::array<std::size_t, 17> sizes{0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8};
    return type < sizes.size() ? sizes[type] : 0;
}

double read_number(ByteReader& reader, std::uint16_t type)
{
    switch (type) {
    case rational:
    case signed_rational: {
        // The parts are plain 32-bit integers, so the recursion goes one level deep.
        const std::uint16_t part_type = type == rational ? 4 : signed_long;
        const double numerator = read_number(reader, part_type);
        const double denominator = read_number(reader, part_type);
        // A zero denominator gives 0, which `read_tag_directory` takes as no resolution.
        return denominator == 0 ? 0 : numerator / denominator;
    }
    case signed_short:
        return static_cast<std::int16_t>(reader.u16());
    case signed_long:
        return static_cast<std::int32_t>(reader.u32());
    case single_float:
        return std::bit_cast<float>(reader.u32());
    case double_float:
        return std::bit_cast<double>(reader.number(8));
    default:
        return static_cast<double>(reader.number(field_size(type)));
    }
}

std::string read_value(ByteReader& reader, std::uint16_t type, std::uint64_t count)
{
    if (type == byte || type == undefined)
        return text::to_valid_utf8(reader.bytes(count));
    if (type == ascii) {
        std::string value = reader.bytes(count);
        if (value.ends_with('\0'))
            value.pop_back();
        // The format allows ASCII only, but writers store names with umlauts in either encoding.
        return text::is_valid_utf8(value) ? value : text::from_latin1(value);
    }
    std::string value;
    for (std::uint64_t i = 0; i < count; ++i)
        value += fmt::format("{}{}", i == 0 ? "" : ", ", read_number(reader, type));
    return value;
}

void read_entries(const os::Blob& block, std::map<std::string, std::string>& tags)
{
    // The order set here is provisional; it must be settled before the first number is read.
    ByteReader reader{block, std::endian::little};
    if (reader.bytes(2) == "MM")
        reader.set_order(std::endian::big);
    const bool big_tiff = reader.u16() == 43;
    const std::size_t offset_size = big_tiff ? 8 : 4;
    // The offset of the directory stands at byte 4 in classic TIFF and at byte 8 in BigTIFF, which
    // equals the offset size in both.
    reader.seek(offset_size);
    reader.seek(reader.number(offset_size));

    for (auto left = std::min(reader.number(big_tiff ? 8 : 2), max_entries); left > 0; --left) {
        const std::uint16_t number = reader.u16();
        const std::uint16_t type = reader.u16();
        const std::uint64_t count = reader.number(offset_size);
        // Taken before the value is read, because the value may lie elsewhere in the block or be
        // skipped. The seek at the end of the loop relies on it.
        const std::uint64_t next_entry = reader.position() + offset_size;
        // Dividing avoids the overflow that `count * size` could have with a 64-bit count. For
        // rationals the limit is 4096 / 8 = 512 values.
        if (field_size(type) != 0 && count <= max_value_bytes / field_size(type)) {
            // A value that fits into the offset field stands there itself. One rational of 8 bytes
            // is therefore inline in BigTIFF but behind an offset in classic TIFF.
            if (count * field_size(type) > offset_size)
                reader.seek(reader.number(offset_size));
            // The value is read before the map is touched, so a failed read leaves no empty tag.
            // Of repeated tags the last one wins.
            tags[tag_name(number)] = read_value(reader, type, count);
        }
        reader.seek(next_entry);
    }
}

std::array<double, 2> stated_dpi(const std::map<std::string, std::string>& tags)
{
    const auto number = [&](const std::string& name, double fallback) {
        const auto found = tags.find(name);
        const double value = found == tags.end() ? fallback : text::parse_float(found->second).value_or(fallback);
        return std::isfinite(value) ? value : fallback;
    };
    // Unit 2 is the inch, also assumed when the tag is missing, and 3 the centimetre. With any
    // other unit the numbers are no density, and the result is zero.
    const double unit = number("ResolutionUnit", 2);
    if (unit != 2 && unit != 3)
        return {};
    // 100 pixels per centimetre become 254 per inch.
    const double units_per_inch = unit == 3 ? 2.54 : 1;
    return {number("XResolution", 0) * units_per_inch, number("YResolution", 0) * units_per_inch};
}

} // namespace

void read_tag_directory(const os::Blob& block, ImageInfo& info)
{
    // Tags read before an error stay in `info.tags` and still count for the resolution below.
    try {
        read_entries(block, info.tags);
    } catch (const ImageError&) { // NOLINT(bugprone-empty-catch): damaged tags must not hide a sound image
    }
    // A resolution that is already set takes precedence.
    if (info.dpi[0] == 0)
        info.dpi = stated_dpi(info.tags);
}

} // namespace tavrinox::imaging
