// The part of the image conversion that turns DICOM samples into 8-bit pictures.

#include "core/images/dicom_rendering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/dicom/pixels.h"
#include "platform/threads/parallel_for.h"

namespace tavrinox {

namespace {

using imaging::Image;
using imaging::Mode;

struct Rescale {
    double slope = 1;
    double intercept = 0;

    double operator()(double stored) const { return stored * slope + intercept; }
};

// Over which samples a grey picture is stretched in the end.
enum class GreyRange { all_frames, first_frame };

// The part of the pixel data that makes up the picture.
struct Shape {
    Mode mode;
    std::size_t width;
    std::size_t height;
    std::size_t frames;
};

Shape shape_of(const dicom::PixelLayout& layout)
{
    const auto is_colour = [](std::size_t channels) { return channels == 3 || channels == 4; };
    const auto colour_mode = [](std::size_t channels) { return channels == 3 ? Mode::rgb : Mode::rgba; };
    if (is_colour(layout.samples_per_pixel))
        return {colour_mode(layout.samples_per_pixel), layout.columns, layout.rows, 1};
    if (layout.samples_per_pixel != 1)
        throw ValueError(
            fmt::format("DICOM-Pixelarray kann nicht als Rasterbild konvertiert werden: shape=({}, {}, {})",
                        layout.rows, layout.columns, layout.samples_per_pixel));
    // Any three axes of which the last has three or four entries count as one colour picture.
    if (layout.frames > 1 && is_colour(layout.columns))
        return {colour_mode(layout.columns), layout.rows, layout.frames, layout.frames};
    return {Mode::grey8, layout.columns, layout.rows, 1};
}

template <typename Sample>
struct Range {
    Sample lowest = std::numeric_limits<Sample>::max();
    Sample highest = std::numeric_limits<Sample>::lowest();

    Range joined(Range other) const { return {std::min(lowest, other.lowest), std::max(highest, other.highest)}; }
};

template <typename Sample>
Range<Sample> range_of(std::span<const Sample> samples)
{
    Range<Sample> range;
    for (const Sample sample : samples)
        range = range.joined({sample, sample});
    return range;
}

// The range of the frames from `first` on. Holds one frame per core, never the volume.
template <typename Sample>
Range<Sample> range_of_frames(const dicom::PixelDecoder& decoder, std::size_t first)
{
    const dicom::PixelLayout& layout = decoder.layout();
    std::vector<Range<Sample>> ranges(std::min(core_count(), layout.frames - first));
    parallel_for(ranges.size(), [&](std::size_t worker) {
        std::vector<Sample> frame(layout.frame_samples());
        for (std::size_t index = first + worker; index < layout.frames; index += ranges.size()) {
            decoder.decode_frame(index, std::as_writable_bytes(std::span{frame}));
            ranges[worker] = ranges[worker].joined(range_of<Sample>(frame));
        }
    });
    Range<Sample> range;
    for (const Range<Sample>& part : ranges)
        range = range.joined(part);
    return range;
}

// Small samples go through a table, which gives the same bytes as `level` at a fraction of the cost.
template <typename Sample, typename Level>
void map_samples(std::span<const Sample> samples, Range<Sample> range, Level level, Image& image)
{
    if constexpr (sizeof(Sample) <= 2) {
        std::vector<std::uint8_t> table;
        // NOLINTNEXTLINE(bugprone-signed-char-misuse): a signed sample of 8 bits is a number, not a character
        for (int value = range.lowest; value <= range.highest; ++value)
            table.push_back(level(value));
        std::ranges::transform(samples, image.row(0), [levels = table.data(), lowest = range.lowest](Sample sample) {
            return levels[sample - lowest];
        });
    } else {
        std::ranges::transform(samples, image.row(0), level);
    }
}

// Every step keeps or reverses the order of the values, so the extremes of a step are those of the stored samples.
template <typename Sample>
Image render_samples(const dicom::PixelDecoder& decoder, Rescale rescale, GreyRange grey_range)
{
    const Shape shape = shape_of(decoder.layout());
    Image image{shape.mode, shape.width, shape.height};
    const std::size_t frame_samples = decoder.layout().frame_samples();
    const MemoryBudget::Lease lease = imaging::lease_for_decoding(shape.frames * frame_samples * sizeof(Sample));
    const auto storage = std::make_unique_for_overwrite<Sample[]>(shape.frames * frame_samples);
    const std::span samples{storage.get(), shape.frames * frame_samples};
    for (std::size_t index = 0; index < shape.frames; ++index)
        decoder.decode_frame(index, std::as_writable_bytes(samples.subspan(index * frame_samples, frame_samples)));
    const Range<Sample> shown = range_of<Sample>(samples);
    const Range<Sample> all = shown.joined(range_of_frames<Sample>(decoder, shape.frames));

    const double minimum = std::min(rescale(all.lowest), rescale(all.highest));
    const double maximum = std::max(rescale(all.lowest), rescale(all.highest)) - minimum;
    const double factor = maximum != 0 ? 255.0 / maximum : 1.0;
    if (!std::isfinite(maximum) || !std::isfinite(factor))
        throw imaging::ImageError("Die Skalierung der DICOM-Pixelwerte ist ungültig.");
    const auto stretched = [=](double stored) { return (rescale(stored) - minimum) * factor; };

    if (shape.mode != Mode::grey8 || grey_range == GreyRange::all_frames) {
        const auto level = [=](double stored) { return static_cast<std::uint8_t>(stretched(stored)); };
        map_samples<Sample>(samples, shown, level, image);
        return image;
    }
    const auto single = [=](double stored) { return static_cast<float>(stretched(stored)); };
    const float darkest = std::min(single(shown.lowest), single(shown.highest));
    const float spread = std::max(single(shown.lowest), single(shown.highest)) - darkest;
    const auto level = [=](double stored) {
        return static_cast<std::uint8_t>((single(stored) - darkest) / spread * 255);
    };
    if (spread > 0)
        map_samples<Sample>(samples, shown, level, image);
    return image;
}

Image render(const dicom::File& file, Rescale rescale, GreyRange grey_range)
{
    const dicom::PixelDecoder decoder{file};
    return dicom::visit_sample_type(decoder.layout().sample_type, [&]<typename Sample>(Sample) {
        return render_samples<Sample>(decoder, rescale, grey_range);
    });
}

double number_or(const dicom::DataSet& data, dicom::Tag tag, double fallback)
{
    const std::optional<dicom::Value> value = data.get(tag);
    return value ? value->number().value_or(fallback) : fallback;
}

} // namespace

RenderingPlan plan_rendering(const dicom::File& file)
{
    const dicom::PixelDecoder decoder{file};
    const dicom::PixelLayout& layout = decoder.layout();
    const Shape shape = shape_of(layout);
    const std::uint64_t picture = std::uint64_t{shape.width} * shape.height * imaging::bytes_per_pixel(shape.mode);
    // The samples of the picture's frames, and one frame per core for the range of the others.
    const std::uint64_t samples = std::uint64_t{shape.frames} * layout.frame_bytes();
    const std::uint64_t range_frames = std::min<std::uint64_t>(core_count(), layout.frames - shape.frames);
    return {shape.mode, shape.width, shape.height, picture + samples + range_frames * layout.frame_bytes()};
}

Image render_dicom(const dicom::File& file)
{
    const Rescale rescale{number_or(file.data, dicom::tag::RescaleSlope, 1),
                          number_or(file.data, dicom::tag::RescaleIntercept, 0)};
    return render(file, rescale, GreyRange::first_frame);
}

Image stretch_stored_values(const dicom::File& file)
{
    return render(file, {}, GreyRange::all_frames);
}

} // namespace tavrinox
