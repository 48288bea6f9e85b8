// Turning a decoded volume into the 8-bit grey views that the viewer shows: orthogonal slices, the panorama along a
// jaw curve and the curved reformat across or along it. Plain functions; they only read the volume, so any number of
// them run at once on one cached volume.
//
// Coordinates: the volume is indexed [frame][row][column]; x counts columns, y rows. The viewer shows an axial slice
// turned by 180 degrees, so a curve point (x, y), normalised 0..1 in that display, lies at raw column
// (1 - x) * (cols - 1) and raw row (1 - y) * (rows - 1). Vertical views show the last frame in their top row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/images/image_format.h"
#include "core/images/image_result.h"
#include "platform/imaging/image.h"
#include "platform/text/json.h"
#include "services/volume/volume_cache.h"

namespace tavrinox {

// In rescaled sample units (stored value * slope + intercept).
inline constexpr double DEFAULT_WINDOW_CENTER = 1900;
inline constexpr double DEFAULT_WINDOW_WIDTH = 3200;
inline constexpr double DEFAULT_BLACK_LEVEL = 600;

// The window of one view. A reader that finds an entry missing uses a fallback of its own.
struct RenderOptions {
    std::optional<double> window_center{};
    std::optional<double> window_width{};
    // When set, the lower edge of the window is raised to it.
    std::optional<double> black_level{};
};

// Lenient reading of request values: null, the empty text and anything unreadable give nothing.
// Numbers and numeric texts pass, "nan" and "inf" included.
std::optional<double> parse_float(const Json& value);
// Whole numbers, numbers cut towards zero, and texts that spell a whole number.
std::optional<std::int64_t> parse_int(const Json& value);

enum class SliceAxis { axial, sagittal, coronal };
// Across the curve ("tsa") or along it ("longitudinal").
enum class ReformatMode { across, along };

// "axial", "sagittal" or "coronal"; any other value gives the axial axis. Letter case is ignored, blanks are not.
SliceAxis normalize_axis(const Json& axis);
// "png", "jpg" (also "jpeg") or "webp"; any other value gives PNG. Only those three come back.
TargetFormat normalize_output_format(const Json& value);
// "tsa" or "longitudinal"; any other value gives "tsa".
ReformatMode normalize_reformat_mode(const Json& mode);

// The word that names the axis to a peer.
std::string axis_word(SliceAxis axis);

// Every entry set: the value when readable, else 1900, 3200 and 600. The file's own window is not consulted.
RenderOptions build_render_options(const Json& window_center, const Json& window_width, const Json& black_level);

// Maps samples to 8 bits in 32-bit floats: v = s * slope + intercept; low = center - width / 2, raised to the
// black level; scale = 255 / max(1, high - low); the result is (v - low) * scale, clipped to 0..255 and truncated.
// A value that is not a number gives 0.
class Window {
public:
    Window(double center, double width, std::optional<double> black_level, double slope, double intercept);
    // With the fallbacks of the slice views: centre 1024, width 4096, no black level.
    Window(const RenderOptions& options, const DicomVolume& volume);

    std::uint8_t operator()(float sample) const
    {
        float value = sample * slope_;
        value = value + intercept_;
        value = (value - low_) * scale_;
        if (value >= 255.0F)
            return 255;
        if (value > 0.0F)
            return static_cast<std::uint8_t>(value);
        return 0;
    }

private:
    float slope_;
    float intercept_;
    float low_;
    float scale_;
};

// One orthogonal slice in display orientation, one pixel per voxel. The index is clamped to the axis.
// Axial: rows x cols, turned by 180 degrees. Sagittal: frames x rows, turned likewise. Coronal: frames x cols,
// flipped top to bottom.
imaging::Image extract_slice_image(const DicomVolume& volume, SliceAxis axis, std::int64_t index,
                                   const RenderOptions& options);

// PNG for any format but JPEG (RGB at quality 90) and WebP (quality 82); named "slice.<ext>".
ImageResult encode_slice_image(const imaging::Image& image, TargetFormat output_format);

struct CurvePoint {
    double x = 0;
    double y = 0;
};

// The raw point {1 - x, 1 - y} of a displayed point. A coordinate that is a text but no number fails with
// ValueError; a point that is no object or lacks a number fails with RuntimeError.
CurvePoint map_oriented_axial_point_to_raw(const Json& point);

// `target_count` points evenly spaced by arc length, the first and the last on the ends of the curve. Fewer than two
// points, or a curve without length, come back as they are, but at most `max_curve_positions`.
inline constexpr std::size_t max_curve_positions = 1600;
std::vector<CurvePoint> resample_curve_points(const std::vector<CurvePoint>& points, std::int64_t target_count);

// The thick-slab maximum along the curve normal: frames high, as wide as the resampled curve; the left column is
// the curve's end. ValueError for fewer than two positions, a volume with fewer than two rows or columns, and
// coordinates or a thickness that are not finite in 32-bit floats.
imaging::Image generate_panorama_from_curve(const DicomVolume& volume, const Json& points, double thickness_mm,
                                            const RenderOptions& options, std::int64_t target_count,
                                            std::int64_t samples_per_ray);

// A curve resampled and in raw pixels, with unit tangents and normals (zero where the curve does not move).
struct CurveGeometry {
    std::vector<float> x, y, tangent_x, tangent_y, normal_x, normal_y;
    std::size_t count() const { return x.size(); }
};

CurveGeometry prepare_curve_geometry(const Json& points, std::size_t rows, std::size_t cols, std::int64_t target_count);

// A value in 0..1 is a fraction of the curve, any other an index; both are rounded half to even, and an absent or
// unreadable position counts as 0.5. ValueError for a position that is not finite.
std::size_t resolve_curve_position(const Json& position, std::size_t curve_count);

// The vertical section through every frame along (dir_x, dir_y) around a raw point, frames x sample_count values.
std::vector<double> sample_vertical_plane(const DicomVolume& volume, float center_x, float center_y, float dir_x,
                                          float dir_y, double width_mm, std::int64_t sample_count);

// Sample_count wide and frames high.
imaging::Image generate_reformat_from_curve(const DicomVolume& volume, const Json& points, ReformatMode mode,
                                            const Json& position, const RenderOptions& options,
                                            std::int64_t target_count, std::int64_t sample_count, double width_mm);

} // namespace tavrinox
