/*
 * Checks the calculations behind the volume views with values small enough to follow by hand: grey
 * values from a window, lenient reading of request values, positions and points on a curve, and
 * the orientation of slices. The functions under test keep no state between calls, so the tables
 * of cases can be read and extended row by row. What they share is the treatment of bad input:
 * most unreadable settings fall back to a default, while a malformed point or a position that is
 * not finite raises a ValueError.
 */
#include "services/volume/volume_core.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace tavrinox {
namespace {

// The window runs from center - width / 2 to center + width / 2, and a black level above the lower
// end raises that end. For 1900, 3200 and 600 this gives 300 raised to 600, and 3500. Results are
// cut off to whole numbers and limited to 0..255.
TEST(VolumeWindow, MapsRescaledSamplesAsWorkedOutByHand)
{
    struct Case {
        double center, width;
        // Without a value the lower end stays as computed: 1024 and 4096 give -1024 to 3072, so
        // sample 0 lies at 1024 * 255 / 4096 = 63.75 and becomes 63.
        std::optional<double> black_level;
        double slope, intercept;
        // The stored sample, before slope and intercept are applied.
        float sample;
        int expected;
    };
    const Case cases[] = {
        // The defaults: low 600, high 3500, scale 255 / 2900.
        {1900, 3200, 600, 1, 0, 600, 0},
        {1900, 3200, 600, 1, 0, 601, 0},
        {1900, 3200, 600, 1, 0, 2050, 127}, // 127.5, truncated
        {1900, 3200, 600, 1, 0, 3499, 254},
        {1900, 3200, 600, 1, 0, 3500, 255},
        {1900, 3200, 600, 1, 0, -70000, 0},
        {1024, 4096, std::nullopt, 1, 0, 0, 63},
        {1024, 4096, std::nullopt, 1, 0, 1024, 127},
        {1024, 4096, std::nullopt, 1, 0, 3072, 255},
        // A black level above the window, and a width of 0, make the divisor 1.
        {100, 100, 600, 1, 0, 600, 0},
        {100, 100, 600, 1, 0, 601, 255},
        {1900, 0, 600, 1, 0, 1900, 0},
        {1900, 0, 600, 1, 0, 1901, 255},
        // A black level below the window leaves it alone.
        {1900, 3200, 0, 1, 0, 301, 0},
        {1900, 3200, 0, 1, 0, 3500, 255},
        // Rescaled first: 1000 * 2 - 1000 = 1000 lies at (1000 - 600) * 255 / 2900 = 35.17.
        {1900, 3200, 600, 2, -1000, 1000, 35},
        // Not a number gives 0, an infinite centre too.
        {std::numeric_limits<double>::quiet_NaN(), 3200, std::nullopt, 1, 0, 2000, 0},
        {std::numeric_limits<double>::infinity(), 3200, 600, 1, 0, 2000, 0},
    };
    for (const Case& c : cases) {
        const Window window(c.center, c.width, c.black_level, c.slope, c.intercept);
        EXPECT_EQ(window(c.sample), c.expected) << c.center << " " << c.width << " " << c.sample;
    }
}

TEST(VolumeRequestValues, AreReadLeniently)
{
    EXPECT_EQ(parse_float(" 12.5 "), 12.5);
    EXPECT_EQ(parse_float(7), 7.0);
    // Unreadable input gives no value instead of an exception, which leaves the choice of a
    // default to the caller. A decimal comma is not understood.
    EXPECT_FALSE(parse_float(""));
    EXPECT_FALSE(parse_float(nullptr));
    EXPECT_FALSE(parse_float("12,5"));
    EXPECT_TRUE(std::isnan(*parse_float("nan")));

    EXPECT_EQ(parse_int("12"), 12);
    EXPECT_EQ(parse_int(" -3 "), -3);
    // A number loses its fraction, but the text "12.5" below is refused: text has to be a whole
    // number.
    EXPECT_EQ(parse_int(12.9), 12);
    EXPECT_FALSE(parse_int("12.5"));
    EXPECT_FALSE(parse_int("abc"));
    EXPECT_FALSE(parse_int(""));

    // Letter case is ignored but spaces are not: "coronal " is unknown and ends as axial. " axial"
    // gives the right result merely because axial is also the default.
    const std::pair<Json, std::string> axes[] = {
        {"Coronal", "coronal"}, {"SAGITTAL", "sagittal"}, {" axial", "axial"}, {"", "axial"},
        {nullptr, "axial"},     {"coronal ", "axial"},    {"x", "axial"}};
    for (const auto& [value, expected] : axes)
        EXPECT_EQ(axis_word(normalize_axis(value)), expected) << value;

    // Anything unknown becomes png, including names of real formats such as tiff.
    const std::pair<Json, std::string> formats[] = {{"JPEG", "jpg"}, {"jpg", "jpg"},  {"WebP", "webp"},
                                                    {" png", "png"}, {"tiff", "png"}, {nullptr, "png"}};
    for (const auto& [value, expected] : formats)
        EXPECT_EQ(format_word(normalize_output_format(value)), expected) << value;
    EXPECT_EQ(normalize_output_format("tiff"), TargetFormat::png);
    EXPECT_EQ(normalize_output_format("dicom"), TargetFormat::png);

    EXPECT_EQ(normalize_reformat_mode("Longitudinal"), ReformatMode::along);
    EXPECT_EQ(normalize_reformat_mode("coronal"), ReformatMode::across);
    EXPECT_EQ(normalize_reformat_mode(false), ReformatMode::across);

    // An empty text, a word and null each count as not given and yield the default. The "0" below
    // is a real value and must not be replaced by 600.
    const RenderOptions defaults = build_render_options("", "abc", nullptr);
    EXPECT_EQ(defaults.window_center, 1900);
    EXPECT_EQ(defaults.window_width, 3200);
    EXPECT_EQ(defaults.black_level, 600);
    EXPECT_EQ(build_render_options("40", 400, "0").black_level, 0);
}

TEST(CurvePosition, IsAFractionFrom0To1AndOtherwiseAnIndex)
{
    // From 0 to 1, both included, the value is a share of the last index: 0.25 * 699 = 174.75
    // gives 175. Above 1 it is an index, rounded with halves going to the even number, so 1.5 and
    // 2.5 both give 2. Indexes are clamped to 0..699, and unreadable input means the middle, 350.
    const std::pair<Json, std::size_t> cases[] = {
        {0, 0},   {1, 699}, {1.0, 699},  {0.5, 350},   {0.25, 175},    {1.5, 2},      {2.5, 2},
        {3.5, 4}, {-4, 0},  {5000, 699}, {"abc", 350}, {nullptr, 350}, {"0.25", 175}, {Json::array(), 350},
    };
    for (const auto& [position, expected] : cases)
        EXPECT_EQ(resolve_curve_position(position, 700), expected) << position;
    // These texts do parse as numbers, so the fallback to the middle does not apply, yet no index
    // can be made from them.
    EXPECT_THROW(resolve_curve_position("inf", 700), ValueError);
    EXPECT_THROW(resolve_curve_position("nan", 700), ValueError);
}

TEST(CurveResampling, SpacesPointsEvenlyByLength)
{
    // An L of lengths 3 and 1: a quarter of the way lies at 1 along the first leg.
    const auto points = resample_curve_points({{0, 0}, {3, 0}, {3, 1}}, 5);
    ASSERT_EQ(points.size(), 5U);
    const double expected[][2] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_DOUBLE_EQ(points[i].x, expected[i][0]);
        EXPECT_DOUBLE_EQ(points[i].y, expected[i][1]);
    }
    EXPECT_EQ(resample_curve_points({{0, 0}, {1, 1}}, 1).size(), 1U);
    EXPECT_TRUE(resample_curve_points({{0, 0}, {1, 1}}, 0).empty());
    // With no length to divide, the points come back in their given number, not the requested 100:
    // one point stays one, and three that coincide stay three.
    EXPECT_EQ(resample_curve_points({{0.5, 0.5}}, 100).size(), 1U);
    EXPECT_EQ(resample_curve_points({{0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}}, 100).size(), 3U);
}

TEST(CurvePoints, MapBackToTheRawFrame)
{
    // The displayed axial slice is turned by 180 degrees, so each coordinate is subtracted from 1:
    // 0.25 becomes 0.75 and 0.75 becomes 0.25. Numbers given as text are accepted.
    const CurvePoint raw = map_oriented_axial_point_to_raw({{"x", 0.25}, {"y", "0.75"}});
    EXPECT_DOUBLE_EQ(raw.x, 0.75);
    EXPECT_DOUBLE_EQ(raw.y, 0.25);
    // A malformed point is a fault of the request, which the routes answer with 400 and the reason.
    for (const Json& bad : {Json({{"x", "abc"}, {"y", 0}}), Json::array({0.5, 0.5}), Json({{"x", 0.5}}),
                            Json({{"x", nullptr}, {"y", 0}})})
        EXPECT_THROW(map_oriented_axial_point_to_raw(bad), ValueError) << bad;
}

TEST(Slices, StandInDisplayOrientation)
{
    // Sample value = 100 * frame + 10 * row + column, windowed 1:1 onto 0..255.
    DicomVolume volume(2, 3, 4, dicom::SampleType::uint16);
    // Samples lie frame by frame, then row by row, so frame f, row r, column c has the index (f *
    // 3 + r) * 4 + c.
    auto* samples = reinterpret_cast<std::uint16_t*>(volume.bytes().data());
    for (std::size_t f = 0; f < 2; ++f)
        for (std::size_t r = 0; r < 3; ++r)
            for (std::size_t c = 0; c < 4; ++c)
                samples[(f * 3 + r) * 4 + c] = static_cast<std::uint16_t>(100 * f + 10 * r + c);
    // Centre 127.5 and width 255 run from 0 to 255, a scale of 1. Pixels then equal samples, the
    // highest of which is 123, so each corner tells its frame, row and column.
    const RenderOptions identity{127.5, 255, std::nullopt};

    struct Case {
        SliceAxis axis;
        std::int64_t index;
        std::size_t width, height;
        // Three corners are enough to tell a turned image from a mirrored one.
        int top_left, top_right, bottom_left;
    };
    const Case cases[] = {
        {SliceAxis::axial, 1, 4, 3, 123, 120, 103}, // frame 1 turned: last row's last column first
        {SliceAxis::axial, 9, 4, 3, 123, 120, 103}, // clamped to the last frame
        {SliceAxis::sagittal, 2, 3, 2, 122, 102, 22}, // column 2: the last frame on top, rows reversed
        {SliceAxis::coronal, -1, 4, 2, 100, 103, 0}, // row 0: the last frame on top
    };
    for (const Case& c : cases) {
        const imaging::Image image = extract_slice_image(volume, c.axis, c.index, identity);
        ASSERT_EQ(image.width(), c.width) << axis_word(c.axis);
        ASSERT_EQ(image.height(), c.height) << axis_word(c.axis);
        EXPECT_EQ(image.row(0)[0], c.top_left) << axis_word(c.axis);
        EXPECT_EQ(image.row(0)[c.width - 1], c.top_right) << axis_word(c.axis);
        EXPECT_EQ(image.row(c.height - 1)[0], c.bottom_left) << axis_word(c.axis);
    }
}

} // namespace
} // namespace tavrinox
