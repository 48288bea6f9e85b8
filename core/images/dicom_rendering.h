#pragma once

// Turns DICOM samples into 8-bit pictures. Stateless and thread-safe.

#include <cstdint>

#include "platform/imaging/image.h"

namespace tavrinox {

namespace dicom {
class File;
}

// What rendering a file makes, and the most memory that it holds meanwhile, the picture included.
struct RenderingPlan {
    imaging::Mode mode{};
    std::size_t width = 0;
    std::size_t height = 0;
    std::uint64_t peak_bytes = 0;
};

// Reads the layout only. Throws as rendering would for a layout that cannot be rendered.
RenderingPlan plan_rendering(const dicom::File& file);

// The first frame, stretched from its lowest to its highest rescaled value. The file's window is not used.
imaging::Image render_dicom(const dicom::File& file);

// The first frame as 8-bit grey, RGB or RGBA: (stored value - lowest) * (255.0 / range), truncated,
// with the range taken over all frames and no rescale applied.
imaging::Image stretch_stored_values(const dicom::File& file);

} // namespace tavrinox
