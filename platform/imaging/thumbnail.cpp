/*
 * Shrinks a picture to fit a box while keeping its proportions as closely as whole pixels allow.
 * `thumbnail` picks the target size, lets `reduce` average whole blocks down to at least twice
 * that size where the picture is large enough, and leaves the rest to a bicubic filter.
 * `filter_taps` works out the weights for each axis separately, and `resample` applies them, rows
 * first and columns second. For example, 1000x300 in a box of 128x128 gets the target 128x38, is
 * averaged in blocks of 3x3 to 334x100 and then filtered.
 */
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "platform/imaging/operations.h"

namespace tavrinox::imaging {

namespace {

struct Size {
    std::size_t width;
    std::size_t height;
};

// Of the two whole numbers around `exact`, the one with the smaller `error`; at least 1.
template <typename Error>
std::size_t closest_side(double exact, Error error)
{
    const double below = std::max(std::floor(exact), 1.0);
    const double above = std::max(std::ceil(exact), 1.0);
    // On a tie the smaller side wins. For a whole `exact` both candidates are the same.
    return static_cast<std::size_t>(error(above) < error(below) ? above : below);
}

Size fitted_size(const Image& image, Size box)
{
    // The side that limits the picture takes the full length of the box, and the other is chosen
    // by the error in the aspect ratio. For 1000x300 in 128x128 the exact height is 38.4; 38 gives
    // a ratio of 3.368 and 39 one of 3.282, and 38 is closer to 3.333.
    const double aspect = static_cast<double>(image.width()) / static_cast<double>(image.height());
    const auto width = static_cast<double>(box.width);
    const auto height = static_cast<double>(box.height);
    if (width / height >= aspect)
        return {closest_side(height * aspect, [&](double x) { return std::abs(aspect - x / height); }), box.height};
    return {box.width, closest_side(width / aspect, [&](double y) { return std::abs(aspect - width / y); })};
}

// Averages blocks of pixels, which is much cheaper than filtering them. Blocks at the edges may be smaller.
Image reduce(const Image& image, Size block)
{
    const std::size_t channels = channel_count(image.mode());
    // Rounded up, so that a remainder gets a block of its own: 1000 columns in blocks of 3 give
    // 334, the last one a single column wide.
    Image result{image.mode(), (image.width() + block.width - 1) / block.width,
                 (image.height() + block.height - 1) / block.height};
    // One sum for each sample of a source row. Adding up whole rows first reads the picture in
    // order, and the blocks then only have to add neighbouring sums.
    std::vector<std::uint32_t> column_sums(image.row_bytes());
    for (std::size_t y = 0; y < result.height(); ++y) {
        const std::size_t rows = std::min(block.height, image.height() - y * block.height);
        std::ranges::fill(column_sums, 0);
        for (std::size_t row = 0; row < rows; ++row)
            std::transform(column_sums.begin(), column_sums.end(), image.row(y * block.height + row),
                           column_sums.begin(), [](std::uint32_t sum, std::uint8_t sample) { return sum + sample; });

        std::uint8_t* to = result.row(y);
        for (std::size_t left = 0; left < image.width(); left += block.width) {
            const std::size_t columns = std::min(block.width, image.width() - left);
            for (std::size_t channel = 0; channel < channels; ++channel) {
                // Starting from half the divisor makes the division round to nearest: a 2x2 block
                // with the sum 10 gives (10 + 2) / 4 = 3. The divisor is the real number of
                // pixels, so partial blocks keep their brightness.
                std::uint64_t sum = rows * columns / 2;
                for (std::size_t x = left; x < left + columns; ++x)
                    sum += column_sums[x * channels + channel];
                *to++ = static_cast<std::uint8_t>(sum / (rows * columns));
            }
        }
    }
    return result;
}

// The Catmull-Rom spline.
double bicubic(double distance)
{
    // The weight is 1 at distance 0 and 0 at 1, 2 and beyond. Between 1 and 2 it is negative,
    // -0.0625 at 1.5, so filtered sums can leave the range of a sample.
    const double x = std::abs(distance);
    if (x < 1)
        return (1.5 * x - 2.5) * x * x + 1;
    return x < 2 ? ((-0.5 * x + 2.5) * x - 4) * x + 2 : 0;
}

// The source pixels that make up one target pixel along one axis.
struct Taps {
    // `first` plus the number of weights must not exceed the source size, since `resample` reads
    // those pixels without a check.
    std::size_t first;
    std::vector<float> weights;
};

// `extent` is the part of the `source_size` pixels that the picture covers; the last block may have been partial.
std::vector<Taps> filter_taps(std::size_t source_size, double extent, std::size_t target_size)
{
    // Source pixels for one target pixel. The filter is stretched by this factor, so its window
    // reaches two target pixels to either side of the centre.
    const double scale = extent / static_cast<double>(target_size);
    std::vector<Taps> result;
    for (std::size_t i = 0; i < target_size; ++i) {
        const double centre = (static_cast<double>(i) + 0.5) * scale;
        // Adding 0.5 before truncating selects the pixels whose centres lie in the window. With
        // 333.33 source pixels for 128 target pixels, target 64 has its centre at 167.97 and takes
        // pixels 163 to 172.
        const auto first = static_cast<std::size_t>(std::max(centre - 2 * scale + 0.5, 0.0));
        // NOLINTNEXTLINE(bugprone-incorrect-roundings): the window ends where x + 0.5 truncates, as it begins
        const auto end = std::min(static_cast<std::size_t>(centre + 2 * scale + 0.5), source_size);
        std::vector<float> weights;
        float sum = 0;
        for (std::size_t x = first; x < end; ++x)
            sum += weights.emplace_back(static_cast<float>(bicubic((static_cast<double>(x) + 0.5 - centre) / scale)));
        // Makes the weights add up to 1, so that an even area keeps its value, also where the edge
        // of the picture cuts the window short.
        for (float& weight : weights)
            weight /= sum;
        result.push_back({first, std::move(weights)});
    }
    return result;
}

Image resample(const Image& image, const std::vector<Taps>& columns, const std::vector<Taps>& rows)
{
    const std::size_t channels = channel_count(image.mode());
    Image result{image.mode(), columns.size(), rows.size()};
    // A source row's width of samples, already filtered vertically. They stay unrounded floats,
    // negative ones included, so that rounding happens once, at the end.
    std::vector<float> line(image.row_bytes());
    // Runs on through the whole result without being set again for each row, which relies on the
    // rows lying in memory without gaps.
    std::uint8_t* to = result.row(0);
    for (const Taps& row : rows) {
        std::ranges::fill(line, 0.0F);
        for (std::size_t tap = 0; tap < row.weights.size(); ++tap)
            std::transform(line.begin(), line.end(), image.row(row.first + tap), line.begin(),
                           [weight = row.weights[tap]](float sum, float sample) { return sum + weight * sample; });

        for (const Taps& column : columns) {
            for (std::size_t channel = 0; channel < channels; ++channel) {
                // The 0.5 turns the truncating cast into rounding. The clamp must come before the
                // cast, as a float out of range has no defined conversion.
                float sum = 0.5F;
                for (std::size_t tap = 0; tap < column.weights.size(); ++tap)
                    sum += column.weights[tap] * line[(column.first + tap) * channels + channel];
                *to++ = static_cast<std::uint8_t>(std::clamp(sum, 0.0F, 255.0F));
            }
        }
    }
    return result;
}

} // namespace

Image thumbnail(Image image, std::size_t max_width, std::size_t max_height)
{
    check_size(max_width, max_height);
    // A picture that fits is never enlarged, and it keeps its mode, as the conversion comes later.
    if (image.width() <= max_width && image.height() <= max_height)
        return image;
    // Must precede both steps, which calculate with the samples as intensities.
    image = to_grey_or_rgb(std::move(image));

    const Size target = fitted_size(image, {max_width, max_height});
    // Leaving a factor of two to the filter makes the result look as if it had done all the work.
    const Size block{std::max<std::size_t>(image.width() / target.width / 2, 1),
                     std::max<std::size_t>(image.height() / target.height / 2, 1)};
    // Taken before `reduce` replaces the image, whose new size is rounded up: 1000 / 3 covers
    // 333.33 blocks, not 334. Using 334 would stretch the picture slightly.
    const double covered_width = static_cast<double>(image.width()) / static_cast<double>(block.width);
    const double covered_height = static_cast<double>(image.height()) / static_cast<double>(block.height);
    if (block.width > 1 || block.height > 1)
        image = reduce(image, block);
    return resample(image, filter_taps(image.width(), covered_width, target.width),
                    filter_taps(image.height(), covered_height, target.height));
}

} // namespace tavrinox::imaging
