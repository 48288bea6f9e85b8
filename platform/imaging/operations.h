#pragma once

// Pixel operations. Those that take an image by value hand it back without a copy when there is nothing to do.

#include "platform/imaging/image.h"

namespace tavrinox::imaging {

// Alpha is dropped, not composited. Deep grey is clipped to 0...255, not stretched.
Image to_rgb(Image image);

// Like to_rgb(), but 8-bit grey stays as it is.
Image to_grey_or_rgb(Image image);

// 8-bit grey; colour is weighted by ITU-R BT.601. Alpha and deep grey are treated as in to_rgb().
Image to_grey(Image image);

// Images with alpha become RGB, composited over white. Others are unchanged.
Image flatten_onto_white(Image image);

// Replaces every byte v of an 8-bit image by 255 - v.
void invert(Image& image);

struct ValueRange {
    double lowest = 0;
    double highest = 0;
};

// The range of the finite samples over all channels.
ValueRange value_range(const Image& image);

// Any one-channel image as 8-bit grey: (v - lowest) * (255.0 / (highest - lowest)) in double precision,
// truncated. An image of one value becomes black, and so do samples that are not finite.
Image stretch_to_grey8(const Image& image);

// Shrinks the image with an antialiasing bicubic filter until it fits, keeping its proportions, and never
// enlarges it. An image that is shrunk and is neither 8-bit grey nor RGB goes through to_rgb() first.
Image thumbnail(Image image, std::size_t max_width, std::size_t max_height);

} // namespace tavrinox::imaging
