#pragma once

// Turns DICOM samples into 8-bit pictures. Stateless and thread-safe.

#include "platform/imaging/image.h"

namespace tavrinox {

namespace dicom {
class File;
}

// The first frame, stretched from its lowest to its highest rescaled value. The file's window is not used.
imaging::Image render_dicom(const dicom::File& file);

// The first frame as 8-bit grey, RGB or RGBA: (stored value - lowest) * (255.0 / range), truncated,
// with the range taken over all frames and no rescale applied.
imaging::Image stretch_stored_values(const dicom::File& file);

} // namespace tavrinox
