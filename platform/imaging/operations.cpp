/*
 * Converts images between pixel formats and reduces deep grey to 8 bits. Conversions that change
 * the channels go through map_pixels(), which walks source and result side by side, while
 * one-channel reductions go through map_to_grey8(), which gets the samples in their real type from
 * visit_samples(). to_rgb() is the hub: to_grey_or_rgb() and to_grey() keep 8-bit grey and hand it
 * the colour modes. stretch_to_grey8() makes two passes, the first of them in value_range().
 */
#include "platform/imaging/operations.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

namespace tavrinox::imaging {

namespace {

// Hands the visitor a span of the samples' real type. The visitor is instantiated for each type
// and must return the same type for all of them. Modes without a case arrive as plain bytes, with
// their channels interleaved.
template <typename Visitor>
auto visit_samples(const Image& image, Visitor visitor)
{
    switch (image.mode()) {
    case Mode::grey16:
        return visitor(image.samples<std::uint16_t>());
    case Mode::grey32:
        return visitor(image.samples<std::int32_t>());
    case Mode::grey_float:
        return visitor(image.samples<float>());
    default:
        return visitor(image.bytes());
    }
}

// A new image whose pixels `convert(from, to)` makes from those of an 8-bit image.
template <typename Convert>
Image map_pixels(const Image& image, Mode mode, Convert convert)
{
    Image result{mode, image.width(), image.height()};
    const std::size_t from_step = bytes_per_pixel(image.mode());
    const std::size_t to_step = bytes_per_pixel(mode);
    const std::uint8_t* from = image.row(0);
    std::uint8_t* to = result.row(0);
    // Both pointers run on across row ends, so rows must follow each other without gaps.
    for (std::size_t left = image.pixel_count(); left > 0; --left, from += from_step, to += to_step)
        convert(from, to);
    return result;
}

// An 8-bit grey image with `level(sample)` for each sample of a one-channel image.
template <typename Level>
Image map_to_grey8(const Image& image, Level level)
{
    // The result has one byte per pixel but one is written per sample, so more than one channel
    // would overrun it.
    Image result{Mode::grey8, image.width(), image.height()};
    visit_samples(image, [&](auto samples) { std::ranges::transform(samples, result.row(0), level); });
    return result;
}

Image clip_to_grey8(const Image& image)
{
    // NaN fails the comparison and becomes 0. Fractions are cut off, so 254.9 gives 254, and 300
    // gives 255.
    return map_to_grey8(image, [](auto sample) {
        return static_cast<std::uint8_t>(sample > 0 ? std::min<decltype(sample)>(sample, 255) : 0);
    });
}

// Rounds to the nearest for values that are not negative: 382 gives 509 / 255 = 1, and 383 gives
// 510 / 255 = 2.
std::uint8_t divide_by_255(int value)
{
    return static_cast<std::uint8_t>((value + 127) / 255);
}

} // namespace

Image to_rgb(Image image)
{
    // Clipping first leaves only 8-bit samples for the switch, whose default then reads a single
    // byte as the grey level.
    if (is_deep(image.mode()))
        image = clip_to_grey8(image);
    switch (image.mode()) {
    case Mode::rgb:
        return image;
    case Mode::rgba:
        return map_pixels(image, Mode::rgb, [](auto* from, auto* to) { std::copy_n(from, 3, to); });
    case Mode::cmyk:
        return map_pixels(image, Mode::rgb, [](auto* from, auto* to) {
            // 255 is full ink, so each channel is the light left by its own ink, scaled by what
            // black leaves.
            for (int channel = 0; channel < 3; ++channel)
                to[channel] = divide_by_255((255 - from[channel]) * (255 - from[3]));
        });
    default:
        return map_pixels(image, Mode::rgb, [](auto* from, auto* to) { to[0] = to[1] = to[2] = from[0]; });
    }
}

Image to_grey_or_rgb(Image image)
{
    if (image.mode() == Mode::grey8)
        return image;
    return to_rgb(std::move(image));
}

Image to_grey(Image image)
{
    if (image.mode() == Mode::grey8)
        return image;
    if (is_deep(image.mode()))
        return clip_to_grey8(image);
    // The weights add up to 65536, so grey that took the way through RGB keeps its value.
    return map_pixels(to_rgb(std::move(image)), Mode::grey8, [](auto* from, auto* to) {
        *to = static_cast<std::uint8_t>((from[0] * 19595 + from[1] * 38470 + from[2] * 7471 + 32768) >> 16);
    });
}

Image flatten_onto_white(Image image)
{
    if (image.mode() != Mode::rgba && image.mode() != Mode::grey_alpha)
        return image;
    const bool colour = image.mode() == Mode::rgba;
    return map_pixels(image, Mode::rgb, [colour](auto* from, auto* to) {
        const int alpha = from[colour ? 3 : 1];
        // The two weights add up to 255, so the sum stays within 255 * 255. Sample 100 with alpha
        // 128 gives 12800 + 32385 = 45185, which becomes 177.
        for (int channel = 0; channel < 3; ++channel)
            to[channel] = divide_by_255(from[colour ? channel : 0] * alpha + 255 * (255 - alpha));
    });
}

void invert(Image& image)
{
    // This includes alpha bytes, where there are any.
    for (std::uint8_t& sample : image.bytes())
        sample = static_cast<std::uint8_t>(255 - sample);
}

ValueRange value_range(const Image& image)
{
    return visit_samples(image, []<typename Sample>(std::span<const Sample> samples) {
        // The limits start crossed, so the first sample counted replaces both. lowest() is needed
        // because min() of a floating type is its smallest positive value.
        Sample lowest = std::numeric_limits<Sample>::max();
        Sample highest = std::numeric_limits<Sample>::lowest();
        for (const Sample sample : samples) {
            if constexpr (std::is_floating_point_v<Sample>) {
                if (!std::isfinite(sample))
                    continue;
            }
            lowest = std::min(lowest, sample);
            highest = std::max(highest, sample);
        }
        // Limits that are still crossed mean that no sample counted, and the range is then 0 to 0.
        return lowest <= highest ? ValueRange{static_cast<double>(lowest), static_cast<double>(highest)} : ValueRange{};
    });
}

Image stretch_to_grey8(const Image& image)
{
    if (channel_count(image.mode()) != 1)
        throw ValueError("Only an image of one channel can be stretched");
    const ValueRange range = value_range(image);
    // A factor of 0 avoids dividing by zero and turns an even image black. For a range of 100 to
    // 300 the factor is 1.275, and 200 becomes 127.
    const double factor = range.highest > range.lowest ? 255.0 / (range.highest - range.lowest) : 0.0;
    return map_to_grey8(image, [lowest = range.lowest, factor]<typename Sample>(Sample sample) {
        // Converting NaN or an infinity to an integer is undefined, so these never reach the cast.
        if constexpr (std::is_floating_point_v<Sample>) {
            if (!std::isfinite(sample))
                return std::uint8_t{0};
        }
        return static_cast<std::uint8_t>((static_cast<double>(sample) - lowest) * factor);
    });
}

} // namespace tavrinox::imaging
