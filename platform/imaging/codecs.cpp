#include "platform/imaging/codecs.h"

#include <algorithm>

#include "platform/imaging/formats.h"

namespace tavrinox::imaging {

namespace {

using namespace std::string_view_literals;

struct Codec {
    std::string_view name;
    ImageInfo (*probe)(const os::Blob&);
    Image (*decode)(const os::Blob&);
};

const Codec& codec(Format format)
{
    // In the order of the enumeration.
    static constexpr std::array<Codec, 6> table{{
        {"JPEG", probe_jpeg, decode_jpeg},
        {"PNG", probe_png, decode_png},
        {"TIFF", probe_tiff, decode_tiff},
        {"BMP", probe_bmp, decode_bmp},
        {"JPEG2000", probe_jpeg2000, decode_jpeg2000},
        {"WEBP", probe_webp, decode_webp},
    }};
    return table[static_cast<std::size_t>(format)];
}

Format format_of(const os::Blob& file)
{
    const auto format = detect_format(file.read(12));
    if (!format)
        throw ImageError("Das Bildformat wurde nicht erkannt.");
    return *format;
}

} // namespace

std::optional<Format> detect_format(std::string_view leading_bytes)
{
    static constexpr std::array<std::pair<std::string_view, Format>, 9> signatures{{
        {"\xFF\xD8\xFF"sv, Format::jpeg},
        {"\x89PNG\r\n\x1A\n"sv, Format::png},
        {"II*\0"sv, Format::tiff},
        {"MM\0*"sv, Format::tiff},
        {"II+\0"sv, Format::tiff},
        {"MM\0+"sv, Format::tiff},
        {"BM"sv, Format::bmp},
        {"\0\0\0\x0CjP  \r\n\x87\n"sv, Format::jpeg2000},
        {"\xFF\x4F\xFF\x51"sv, Format::jpeg2000},
    }};
    for (const auto& [signature, format] : signatures) {
        if (leading_bytes.starts_with(signature))
            return format;
    }
    if (leading_bytes.size() >= 12 && leading_bytes.starts_with("RIFF") && leading_bytes.substr(8, 4) == "WEBP")
        return Format::webp;
    return std::nullopt;
}

std::string_view format_name(Format format)
{
    return codec(format).name;
}

ImageInfo probe(const os::Blob& file)
{
    ImageInfo info = probe_header(file);
    check_size(info.width, info.height);
    return info;
}

ImageInfo probe_header(const os::Blob& file)
{
    const Format format = format_of(file);
    ImageInfo info = codec(format).probe(file);
    info.format = format;
    return info;
}

Image decode(const os::Blob& file)
{
    return codec(format_of(file)).decode(file);
}

Mode decoded_mode(const ImageInfo& info)
{
    static constexpr std::array<std::pair<std::string_view, Mode>, 11> modes{{
        {"1", Mode::bilevel},
        {"L", Mode::grey8},
        {"I;16", Mode::grey16},
        {"I;16B", Mode::grey16},
        {"I", Mode::grey32},
        {"F", Mode::grey_float},
        {"LA", Mode::grey_alpha},
        {"P", Mode::rgb},
        {"RGB", Mode::rgb},
        {"RGBA", Mode::rgba},
        {"CMYK", Mode::cmyk},
    }};
    const auto* known = std::ranges::find(modes, info.mode, &std::pair<std::string_view, Mode>::first);
    return known != modes.end() ? known->second : Mode::rgba;
}

std::uint64_t decoding_bytes(const os::Blob& file, const ImageInfo& info)
{
    const Mode mode = decoded_mode(info);
    const std::uint64_t pixels = std::uint64_t{info.width} * info.height;
    std::uint64_t bytes = pixels * bytes_per_pixel(mode);
    // OpenJPEG gives a plane of 32-bit samples per component; the WebP decoder reads the file whole.
    if (info.format == Format::jpeg2000)
        bytes += pixels * channel_count(mode) * 4;
    if (info.format == Format::webp)
        bytes += file.size();
    return bytes;
}

std::uint64_t encoding_bytes(Format format, Mode mode, std::size_t width, std::size_t height)
{
    const std::uint64_t pixels = std::uint64_t{width} * height;
    const std::uint64_t image_bytes = pixels * bytes_per_pixel(mode);
    // A copy of the image and the RGB picture made from it; deep grey is clipped to 8 bits on the way.
    const std::uint64_t rgb_copy = image_bytes + pixels * (is_deep(mode) ? 4 : 3);
    if (format == Format::webp) {
        // Measured in the low-memory mode: the YUV picture of 1.5 bytes a pixel beside the RGB copy, then beside
        // the encoded partitions and the output that grows by doubling, together below 3.5 bytes a pixel even for
        // noise at quality 100.
        const std::uint64_t yuv = pixels * 3 / 2;
        const std::uint64_t encoding = yuv + pixels * 7 / 2;
        return std::max(mode == Mode::rgb ? 0 : rgb_copy + yuv, encoding);
    }
    // The compressed pieces and the file that joins them, each hardly larger than the samples.
    const bool converted = format == Format::jpeg ? mode != Mode::grey8 && mode != Mode::rgb : mode == Mode::cmyk;
    const std::uint64_t output = (converted ? pixels * 3 : image_bytes) * 5 / 2;
    return output + (converted ? rgb_copy : 0);
}

std::vector<std::uint8_t> pack_bits(std::span<const std::uint8_t> row)
{
    std::vector<std::uint8_t> packed((row.size() + 7) / 8);
    for (std::size_t x = 0; x < row.size(); ++x)
        packed[x / 8] |= static_cast<std::uint8_t>(row[x] != 0 ? 0x80 >> x % 8 : 0);
    return packed;
}

Image expand_palette(const Image& indices, std::span<const Colour> palette)
{
    Image result{Mode::rgb, indices.width(), indices.height()};
    std::uint8_t* to = result.row(0);
    for (const std::uint8_t index : indices.bytes()) {
        if (index >= palette.size())
            throw ImageError("Das Bild verweist auf eine Farbe außerhalb seiner Palette.");
        to = std::ranges::copy(palette[index], to).out;
    }
    return result;
}

} // namespace tavrinox::imaging
