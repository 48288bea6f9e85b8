/*
 * Renders 8-bit grey pictures from a decoded volume: flat slices, a maximum projection along a
 * curve, and straight cuts through one point of a curve. Loose JSON parameters are first turned
 * into enums, numbers and curve points. Curve points pass from the displayed axial orientation to
 * raw normalised coordinates, are resampled evenly, and then become pixel positions with tangents
 * and normals. Sampling runs in stored sample values, and a Window turns the result into grey at
 * the very end. The volume is only read and no state is kept between calls, so the parallel loops
 * need no locks: each task writes its own row.
 */
#include "services/volume/volume_core.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/operations.h"
#include "platform/text/enum_words.h"
#include "platform/text/numbers.h"
#include "platform/text/strings.h"
#include "platform/threads/parallel_for.h"

namespace tavrinox {

namespace {

// The larger of two values as the window rules mean it: `left` unless `right` is larger, so a NaN on the right
// loses.
double larger(double left, double right)
{
    return right > left ? right : left;
}

// Tells "not given" apart from a real zero: null and "" are empty, while 0, false and a string of
// blanks are not.
bool is_empty(const Json& value)
{
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

std::string lower_text(const Json& value)
{
    return text::lower(text::to_text(value));
}

// Read in both directions, by normalize_axis from word to axis and by axis_word back again. The
// words must stay in lower case, because the input is lowered before it is looked up.
constexpr text::EnumWord<SliceAxis> axis_words[] = {
    {SliceAxis::axial, "axial"},
    {SliceAxis::sagittal, "sagittal"},
    {SliceAxis::coronal, "coronal"},
};

// Calls `body` with a function from a stored sample to its 8-bit value. For samples of up to 16 bits that is a
// table over every possible value, which is exact and cheap.
template <typename Sample, typename Body>
void with_sample_map(const Window& window, Body&& body)
{
    if constexpr (sizeof(Sample) <= 2) {
        using Unsigned = std::make_unsigned_t<Sample>;
        constexpr std::size_t size = std::size_t{1} << (8 * sizeof(Sample));
        std::vector<std::uint8_t> table(size);
        for (std::size_t i = 0; i < size; ++i)
            table[i] = window(static_cast<float>(std::bit_cast<Sample>(static_cast<Unsigned>(i))));
        // The bit pattern of a sample is its index, so negative values need no offset: an int16 of
        // -1 reads entry 65535, which the loop above filled from that same pattern. The function
        // refers to the local table, so `body` must not keep it after returning.
        body([&table](Sample sample) { return table[std::bit_cast<Unsigned>(sample)]; });
    } else {
        body([&window](Sample sample) { return window(static_cast<float>(sample)); });
    }
}

// offsets[j] of `count` values evenly from -extent / 2 to +extent / 2, both ends included, computed in double
// precision and then stored as 32-bit floats.
std::vector<float> centred_offsets(double extent, std::int64_t count)
{
    // An extent of 4 with 5 values has a step of 1 and gives -2, -1, 0, 1, 2. A count of zero or
    // less gives an empty list.
    const double start = -extent / 2;
    const double stop = extent / 2;
    std::vector<float> offsets(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    const double step = count > 1 ? (stop - start) / static_cast<double>(count - 1) : 0.0;
    for (std::size_t j = 0; j < offsets.size(); ++j)
        offsets[j] = static_cast<float>(static_cast<double>(j) * step + start);
    // Sets the end exactly, since j * step + start may miss it by a rounding error.
    if (offsets.size() > 1)
        offsets.back() = static_cast<float>(stop);
    return offsets;
}

// The slab or section width in pixels, measured by the column spacing.
double width_in_pixels(const DicomVolume& volume, double millimetres, const char* what)
{
    if (!std::isfinite(millimetres))
        throw ValueError(fmt::format("{} ist keine endliche Zahl.", what));
    // Both lower limits also catch NaN: a spacing that is zero, negative or NaN counts as 0.001,
    // and the width is never below one pixel. With a spacing of 0.2, 10 mm become 50 pixels.
    const double pixels = larger(1.0, millimetres / larger(0.001, volume.spacing[1]));
    // centred_offsets stores plus and minus half of this width as 32-bit floats, so that half must
    // still be finite there.
    if (!std::isfinite(static_cast<float>(pixels / 2)))
        throw ValueError(fmt::format("{} ist zu groß.", what));
    return pixels;
}

// Must run before any bilinear_tap: its limits cols - 2 and rows - 2 are unsigned and would wrap
// around to huge values for an extent below 2.
void require_curve_volume(const DicomVolume& volume)
{
    if (volume.rows < 2 || volume.cols < 2)
        throw ValueError("Das Volumen hat zu wenige Zeilen oder Spalten für eine Kurvenansicht.");
}

// Where the four neighbours of one sample position lie in a frame, and how they are weighed.
struct BilinearTap {
    std::size_t offset = 0; // of the upper left neighbour
    double wx = 0;
    double wy = 0;
};

// Clamps a position so that its 2 x 2 square lies inside the frame.
BilinearTap bilinear_tap(const DicomVolume& volume, float sample_x, float sample_y)
{
    // Clamping leaves NaN as it is, and converting NaN to an index is undefined, so it is refused
    // first. Infinite positions need no check, because the clamp moves them to the edge.
    if (std::isnan(sample_x) || std::isnan(sample_y))
        throw ValueError("Die Kurve ergibt keine gültigen Abtastpunkte.");
    // The limit is cols - 2 because interpolate always reads the column to the right as well, even
    // when its weight is 0. The same holds for the row below.
    const float x = std::clamp(sample_x, 0.0F, static_cast<float>(volume.cols - 2));
    const float y = std::clamp(sample_y, 0.0F, static_cast<float>(volume.rows - 2));
    const float x0 = std::floor(x);
    const float y0 = std::floor(y);
    // With 512 columns, the position (10.25, 3.5) gives the offset 3 * 512 + 10 = 1546 and the
    // weights 0.25 and 0.5.
    return {static_cast<std::size_t>(y0) * volume.cols + static_cast<std::size_t>(x0), static_cast<double>(x - x0),
            static_cast<double>(y - y0)};
}

// Blends along the two rows first and then between them. Upper samples 10 and 20, lower samples 30
// and 40, with wx 0.25 and wy 0.5, give 12.5 and 32.5 and finally 22.5. The result is still in
// stored units; slope and intercept are handed to Window.
template <typename Sample>
double interpolate(const Sample* frame, std::size_t cols, const BilinearTap& tap)
{
    const Sample* upper = frame + tap.offset;
    const Sample* lower = upper + cols;
    const double top = static_cast<double>(upper[0]) * (1 - tap.wx) + static_cast<double>(upper[1]) * tap.wx;
    const double bottom = static_cast<double>(lower[0]) * (1 - tap.wx) + static_cast<double>(lower[1]) * tap.wx;
    return top * (1 - tap.wy) + bottom * tap.wy;
}

// Accepts numbers, booleans as 0 or 1, and strings that hold a number. Everything else, null
// included, ends in a ValueError, so a bad point is never silently taken as 0.
double coordinate(const Json& point, const char* key)
{
    const Json& value = text::field(point, key);
    if (value.is_number() || value.is_boolean())
        return value.is_boolean() ? double(value.get<bool>()) : value.get<double>();
    if (value.is_string()) {
        if (const auto number = text::parse_float(value.get_ref<const std::string&>()))
            return *number;
        throw ValueError(fmt::format("Ungültige Koordinate: '{}'", value.get_ref<const std::string&>()));
    }
    throw ValueError(fmt::format("Kurvenpunkt ohne Zahl für '{}'", key));
}

// The request's points in raw normalised coordinates, refused when they would not give finite pixel positions.
std::vector<CurvePoint> raw_curve(const Json& points, std::size_t rows, std::size_t cols)
{
    // Input that is not an array gives no points rather than an error here; curve_geometry then
    // refuses it as too short, with the message of its caller.
    std::vector<CurvePoint> raw;
    if (!points.is_array())
        return raw;
    for (const Json& point : points) {
        const CurvePoint mapped = map_oriented_axial_point_to_raw(point);
        // The pixel position is tested as a 32-bit float because CurveGeometry stores it that way.
        // A coordinate of 1e38 is finite, but times 511 it exceeds the float range and would
        // become infinite.
        const auto pixel_x = static_cast<float>(mapped.x * static_cast<double>(cols - 1));
        const auto pixel_y = static_cast<float>(mapped.y * static_cast<double>(rows - 1));
        if (!std::isfinite(mapped.x) || !std::isfinite(mapped.y) || !std::isfinite(pixel_x) || !std::isfinite(pixel_y))
            throw ValueError("Die Kurvenpunkte müssen endliche Zahlen sein.");
        raw.push_back(mapped);
    }
    return raw;
}

// Resamples in normalised coordinates but takes directions from pixel positions. Normals are
// therefore perpendicular in the picture even when rows and columns differ in number. The vectors
// are filled in step, so one index addresses the same curve position in all of them.
CurveGeometry curve_geometry(const Json& points, std::size_t rows, std::size_t cols, std::int64_t target_count,
                             const char* too_few)
{
    const std::vector<CurvePoint> curve = resample_curve_points(raw_curve(points, rows, cols), target_count);
    // Also reached with enough input points when `target_count` is below 2. Later code relies on
    // at least two positions.
    if (curve.size() < 2)
        throw ValueError(too_few);

    CurveGeometry geometry;
    const std::size_t n = curve.size();
    for (const CurvePoint& point : curve) {
        geometry.x.push_back(static_cast<float>(point.x * static_cast<double>(cols - 1)));
        geometry.y.push_back(static_cast<float>(point.y * static_cast<double>(rows - 1)));
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Inner points take the difference across both neighbours, the ends the one to their neighbour.
        const std::size_t previous = i == 0 ? 0 : i - 1;
        const std::size_t next = i + 1 == n ? i : i + 1;
        const float dx = geometry.x[next] - geometry.x[previous];
        const float dy = geometry.y[next] - geometry.y[previous];
        float length = std::sqrt(dx * dx + dy * dy);
        // Coinciding neighbours have no direction. Dividing by 1 leaves tangent and normal at
        // zero, so all samples of that position fall on the one point, whereas 0 / 0 would give
        // NaN and make bilinear_tap refuse the whole curve.
        if (length == 0.0F)
            length = 1.0F;
        const float tangent_x = dx / length;
        const float tangent_y = dy / length;
        geometry.tangent_x.push_back(tangent_x);
        geometry.tangent_y.push_back(tangent_y);
        // The normal is the tangent turned by a quarter: (1, 0) becomes (0, 1), and the unit
        // length is kept.
        geometry.normal_x.push_back(-tangent_y);
        geometry.normal_y.push_back(tangent_x);
    }
    return geometry;
}

} // namespace

// Nothing means that the caller's default applies, so an explicit 0 survives `value_or`.
std::optional<double> parse_float(const Json& value)
{
    if (is_empty(value))
        return std::nullopt;
    return text::try_float(value);
}

std::optional<std::int64_t> parse_int(const Json& value)
{
    if (is_empty(value))
        return std::nullopt;
    return text::try_integer(value);
}

// Never fails: a missing or unknown word means axial, and case does not matter, so "Sagittal" is
// found.
SliceAxis normalize_axis(const Json& axis)
{
    if (!text::truthy(axis))
        return SliceAxis::axial;
    return text::value_of(axis_words, lower_text(axis)).value_or(SliceAxis::axial);
}

// Anything but the known words, "jpg", "jpeg" and "webp" in any case, falls back to PNG.
TargetFormat normalize_output_format(const Json& value)
{
    if (!text::truthy(value))
        return TargetFormat::png;
    const std::string word = lower_text(value);
    if (word == "jpg" || word == "jpeg")
        return TargetFormat::jpg;
    return word == "webp" ? TargetFormat::webp : TargetFormat::png;
}

ReformatMode normalize_reformat_mode(const Json& mode)
{
    if (!text::truthy(mode))
        return ReformatMode::across;
    return lower_text(mode) == "longitudinal" ? ReformatMode::along : ReformatMode::across;
}

std::string axis_word(SliceAxis axis)
{
    return std::string(text::word_of(axis_words, axis));
}

// Fills all three values, so options built here never reach the other fallbacks in the Window
// constructor, and a black level is always applied.
RenderOptions build_render_options(const Json& window_center, const Json& window_width, const Json& black_level)
{
    return {parse_float(window_center).value_or(DEFAULT_WINDOW_CENTER),
            parse_float(window_width).value_or(DEFAULT_WINDOW_WIDTH),
            parse_float(black_level).value_or(DEFAULT_BLACK_LEVEL)};
}

Window::Window(double center, double width, std::optional<double> black_level, double slope, double intercept)
    : slope_(static_cast<float>(slope))
    , intercept_(static_cast<float>(intercept))
{
    // Center 1900 and width 3200 span 300 to 3500. A black level of 600 raises the lower end to
    // 600, which makes the scale 255 / 2900. A black level below 300 would change nothing, as it
    // can only raise the lower end.
    double low = center - width / 2;
    const double high = center + width / 2;
    if (black_level)
        low = larger(low, *black_level);
    low_ = static_cast<float>(low);
    // The divisor is at least 1, so a width of zero or a black level above the upper end gives
    // neither a division by zero nor a negative scale.
    scale_ = static_cast<float>(255.0 / larger(1.0, high - low));
}

// Without a black level in the options the lower end stays at center - width / 2, unlike in
// generate_reformat_from_curve, which puts a default in its place.
Window::Window(const RenderOptions& options, const DicomVolume& volume)
    : Window(options.window_center.value_or(1024), options.window_width.value_or(4096), options.black_level,
             volume.slope, volume.intercept)
{
}

imaging::Image extract_slice_image(const DicomVolume& volume, SliceAxis axis, std::int64_t index,
                                   const RenderOptions& options)
{
    // An index outside the volume shows the nearest slice: -5 gives the first, and 500 in an
    // extent of 100 gives 99.
    const auto clamp_index = [&](std::size_t extent) {
        return static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(extent) - 1));
    };
    const std::size_t frames = volume.frames;
    const std::size_t rows = volume.rows;
    const std::size_t cols = volume.cols;
    const Window window(options, volume);

    if (axis != SliceAxis::axial) {
        const bool sagittal = axis == SliceAxis::sagittal;
        const std::size_t at = clamp_index(sagittal ? cols : rows);
        // A sagittal slice fixes a column and runs along the rows, a coronal one fixes a row and
        // runs along the columns. Both have one picture line per frame.
        const std::size_t width = sagittal ? rows : cols;
        imaging::Image image(imaging::Mode::grey8, width, frames);
        volume.visit([&](const auto* samples) {
            using Sample = std::remove_cvref_t<decltype(*samples)>;
            with_sample_map<Sample>(window, [&](const auto& map) {
                for (std::size_t line = 0; line < frames; ++line) {
                    const Sample* frame = samples + (frames - 1 - line) * rows * cols;
                    std::uint8_t* out = image.row(line);
                    for (std::size_t j = 0; j < width; ++j)
                        out[j] = sagittal ? map(frame[(rows - 1 - j) * cols + at]) : map(frame[at * cols + j]);
                }
            });
        });
        return image;
    }

    const std::size_t at = clamp_index(frames);
    imaging::Image image(imaging::Mode::grey8, cols, rows);
    volume.visit([&](const auto* samples) {
        using Sample = std::remove_cvref_t<decltype(*samples)>;
        with_sample_map<Sample>(window, [&](const auto& map) {
            const Sample* frame = samples + at * rows * cols;
            for (std::size_t line = 0; line < rows; ++line) {
                // Lines and columns are both reversed, a half turn of the stored frame: with 3
                // rows and 4 columns the top left pixel shows row 2, column 3.
                // map_oriented_axial_point_to_raw undoes exactly this turn, so the two must change
                // together.
                const Sample* source = frame + (rows - 1 - line) * cols;
                std::uint8_t* out = image.row(line);
                for (std::size_t j = 0; j < cols; ++j)
                    out[j] = map(source[cols - 1 - j]);
            }
        });
    });
    return image;
}

ImageResult encode_slice_image(const imaging::Image& image, TargetFormat output_format)
{
    if (output_format == TargetFormat::webp)
        return bytes_result(imaging::encode_webp(image, 82), "image/webp", "slice.webp");
    // The conversion to RGB works on a clone, so the caller's image stays grey and usable.
    if (output_format == TargetFormat::jpg)
        return bytes_result(imaging::encode_jpeg(imaging::to_rgb(image.clone()), 90), "image/jpeg", "slice.jpg");
    return bytes_result(imaging::encode_png(image), "image/png", "slice.png");
}

// Undoes the half turn of the axial picture: (0.25, 0.1) becomes (0.75, 0.9). Values outside 0 to
// 1 pass; positions beyond the frame are moved to its edge by bilinear_tap.
CurvePoint map_oriented_axial_point_to_raw(const Json& point)
{
    if (!point.is_object())
        throw ValueError("Ein Kurvenpunkt ist kein Objekt mit x und y.");
    return {1.0 - coordinate(point, "x"), 1.0 - coordinate(point, "y")};
}

// Spreads `target_count` points evenly over the length of the polyline. For (0, 0), (3, 0), (3, 1)
// the running lengths are 0, 3, 4; with 5 targets the third lies at 2, two thirds into the first
// segment, and gives (2, 0). Fewer than two points, or points that all coincide, come back as
// given, cut to `max_curve_positions`.
std::vector<CurvePoint> resample_curve_points(const std::vector<CurvePoint>& points, std::int64_t target_count)
{
    const auto as_given = [&] {
        return std::vector<CurvePoint>(points.begin(), points.begin() + std::min(points.size(), max_curve_positions));
    };
    const std::size_t n = points.size();
    if (n < 2)
        return as_given();
    std::vector<double> distances{0.0};
    double total = 0.0;
    for (std::size_t i = 1; i < n; ++i) {
        total += std::hypot(points[i].x - points[i - 1].x, points[i].y - points[i - 1].y);
        distances.push_back(total);
    }
    // Written as a negation so that a NaN length is caught together with zero.
    if (!(total > 0))
        return as_given();

    std::vector<CurvePoint> resampled;
    // At least 1, so that a single target does not divide 0 by 0.
    const double last = static_cast<double>(std::max<std::int64_t>(1, target_count - 1));
    // Targets grow, so each search may go on where the previous one stopped.
    std::size_t segment = 1;
    for (std::int64_t i = 0; i < target_count; ++i) {
        const double d = static_cast<double>(i) / last * total;
        while (segment < n - 1 && distances[segment] < d)
            ++segment;
        const double d0 = distances[segment - 1];
        const double d1 = distances[segment];
        // A segment without length occurs when the first two points coincide; its start is taken
        // instead of dividing by zero.
        const double t = d1 == d0 ? 0.0 : (d - d0) / (d1 - d0);
        const CurvePoint& p0 = points[segment - 1];
        const CurvePoint& p1 = points[segment];
        resampled.push_back({p0.x + (p1.x - p0.x) * t, p0.y + (p1.y - p0.y) * t});
    }
    return resampled;
}

// For each curve position and frame, takes the highest value found along the normal, across the
// thickness of the slab. The picture has one column per curve position and one line per frame.
imaging::Image generate_panorama_from_curve(const DicomVolume& volume, const Json& points, double thickness_mm,
                                            const RenderOptions& options, std::int64_t target_count,
                                            std::int64_t samples_per_ray)
{
    require_curve_volume(volume);
    const double thickness_px = width_in_pixels(volume, thickness_mm, "Die Schichtdicke");
    const CurveGeometry curve =
        curve_geometry(points, volume.rows, volume.cols, target_count, "Zu wenige Kurvenpunkte für Panorama");
    const std::vector<float> offsets = centred_offsets(thickness_px, samples_per_ray);
    const std::size_t positions = curve.count();
    const std::size_t samples = offsets.size();

    // Every frame is sampled at the same positions, so they are worked out once.
    std::vector<BilinearTap> taps;
    // The taps of one position lie next to each other: with 5 samples per ray, position 3 starts
    // at tap 15.
    taps.reserve(positions * samples);
    for (std::size_t i = 0; i < positions; ++i) {
        for (const float offset : offsets) {
            const float sample_x = curve.x[i] + curve.normal_x[i] * offset;
            const float sample_y = curve.y[i] + curve.normal_y[i] * offset;
            taps.push_back(bilinear_tap(volume, sample_x, sample_y));
        }
    }

    const std::size_t frames = volume.frames;
    imaging::Image image(imaging::Mode::grey8, positions, frames);
    const Window window(options, volume);
    volume.visit([&](const auto* stored) {
        parallel_for(frames, [&](std::size_t f) {
            const auto* frame = stored + f * volume.frame_samples();
            // The last frame comes out on top, as in the upright slices.
            std::uint8_t* out = image.row(frames - 1 - f);
            for (std::size_t i = 0; i < positions; ++i) {
                const BilinearTap* tap = taps.data() + i * samples;
                double highest = -std::numeric_limits<double>::infinity();
                for (std::size_t j = 0; j < samples; ++j)
                    highest = std::max(highest, interpolate(frame, volume.cols, tap[j]));
                // The maximum is found in stored units, so the window is applied once per pixel.
                // The columns are reversed: the first curve position lands at the right edge.
                out[positions - 1 - i] = window(static_cast<float>(highest));
            }
        });
    });
    return image;
}

CurveGeometry prepare_curve_geometry(const Json& points, std::size_t rows, std::size_t cols, std::int64_t target_count)
{
    return curve_geometry(points, rows, cols, target_count, "Zu wenige Kurvenpunkte fuer Reformat");
}

// Reads 0 to 1 as a fraction of the curve and any other number as an index. With 240 positions,
// 0.5 gives 119.5, rounded to 120 in the default rounding mode, and 1 means the end, 239, not
// index 1. Then 2 means index 2, -3 gives 0 and 500 gives 239. Missing or unreadable input means
// the middle.
std::size_t resolve_curve_position(const Json& position, std::size_t curve_count)
{
    double value = 0.5;
    if (position.is_number() || position.is_boolean() || position.is_string())
        value = parse_float(position).value_or(0.5);
    // Text may also parse to NaN or infinity, which must not reach the conversion to an index.
    if (!std::isfinite(value))
        throw ValueError("Die Position auf der Kurve ist keine endliche Zahl.");
    const double last = curve_count > 0 ? static_cast<double>(curve_count - 1) : 0.0;
    if (value >= 0 && value <= 1)
        return static_cast<std::size_t>(std::nearbyint(value * last));
    return static_cast<std::size_t>(std::clamp(std::nearbyint(value), 0.0, last));
}

// Samples the same line in every frame. The result is stored frame by frame, `sample_count` values
// each, in the order of the volume; turning it upright is left to the caller. The direction must
// have unit length for `width_mm` to hold, since the offsets are in pixels.
std::vector<double> sample_vertical_plane(const DicomVolume& volume, float center_x, float center_y, float dir_x,
                                          float dir_y, double width_mm, std::int64_t sample_count)
{
    require_curve_volume(volume);
    const std::vector<float> offsets = centred_offsets(width_in_pixels(volume, width_mm, "Die Breite"), sample_count);
    std::vector<BilinearTap> taps;
    // The positions are the same for all frames, so clamping and the NaN check run once, before
    // the threads start.
    for (const float offset : offsets)
        taps.push_back(bilinear_tap(volume, center_x + dir_x * offset, center_y + dir_y * offset));

    const std::size_t width = taps.size();
    std::vector<double> plane(volume.frames * width);
    volume.visit([&](const auto* stored) {
        parallel_for(volume.frames, [&](std::size_t f) {
            const auto* frame = stored + f * volume.frame_samples();
            for (std::size_t j = 0; j < width; ++j)
                plane[f * width + j] = interpolate(frame, volume.cols, taps[j]);
        });
    });
    return plane;
}

// Cuts a flat plane through a single curve position: along the normal for a cross-section, along
// the tangent for a longitudinal view. The longitudinal plane is straight and does not follow the
// bends of the curve.
imaging::Image generate_reformat_from_curve(const DicomVolume& volume, const Json& points, ReformatMode mode,
                                            const Json& position, const RenderOptions& options,
                                            std::int64_t target_count, std::int64_t sample_count, double width_mm)
{
    require_curve_volume(volume);
    const CurveGeometry curve = prepare_curve_geometry(points, volume.rows, volume.cols, target_count);
    // The geometry holds at least two positions by now, or it would have thrown, so the resolved
    // index is valid in each of its vectors.
    const std::size_t at = resolve_curve_position(position, curve.count());
    const bool longitudinal = mode == ReformatMode::along;
    const float dir_x = longitudinal ? curve.tangent_x[at] : curve.normal_x[at];
    const float dir_y = longitudinal ? curve.tangent_y[at] : curve.normal_y[at];
    const std::vector<double> plane =
        sample_vertical_plane(volume, curve.x[at], curve.y[at], dir_x, dir_y, width_mm, sample_count);

    const std::size_t frames = volume.frames;
    const std::size_t width = plane.size() / frames;
    const Window window(options.window_center.value_or(DEFAULT_WINDOW_CENTER),
                        options.window_width.value_or(DEFAULT_WINDOW_WIDTH),
                        options.black_level.value_or(DEFAULT_BLACK_LEVEL), volume.slope, volume.intercept);
    imaging::Image image(imaging::Mode::grey8, width, frames);
    for (std::size_t f = 0; f < frames; ++f) {
        std::uint8_t* out = image.row(frames - 1 - f);
        // Only the longitudinal view is mirrored, running against the curve as the panorama does;
        // a cross-section keeps the direction of the normal.
        for (std::size_t j = 0; j < width; ++j)
            out[longitudinal ? width - 1 - j : j] = window(static_cast<float>(plane[f * width + j]));
    }
    return image;
}

} // namespace tavrinox
