/*
 * Checks which uploads are refused for too many pixels per frame or too many pixels for their file
 * size.
 */
#include "core/images/upload_limits.h"

#include <gtest/gtest.h>

namespace tavrinox {
namespace {

TEST(UploadLimits, RefuseHugeFramesAndFilesThatExpandTooFar)
{
    struct Case {
        std::uint64_t frames, width, height, file_size;
        bool refused;
    };
    // 10000 x 10000 is exactly 100 megapixels and passes. For 4000 x 3000, 12'000 bytes mean 1000
    // pixels per byte, still accepted; one byte less is refused. An empty image passes without a
    // division by zero.
    const Case cases[] = {
        {1, 10000, 10000, 200'000'000, false},
        {1, 10001, 10000, 200'000'000, true},
        {1, 13000, 13000, 657'000, true},
        {1, 100'000'000'000, 1, 1, true},
        {1, 4000, 3000, 12'000, false},
        {1, 4000, 3000, 11'999, true},
        // A scan is judged by its frames: many of them together may pass 100 megapixels.
        {600, 640, 640, 245'760'000, false},
        {600, 640, 640, 100'000, true},
        {1, 0, 0, 0, false},
    };
    for (const auto& [frames, width, height, file_size, refused] : cases) {
        EXPECT_EQ(upload_size_refusal(frames, width, height, file_size).has_value(), refused)
            << frames << " x " << width << " x " << height << " in " << file_size;
    }
    // The large file size rules out the other limit, so the message has to be the one about
    // pixels.
    EXPECT_EQ(upload_size_refusal(1, 13000, 13000, 1 << 30),
              "Das Bild ist mit 13000 x 13000 Bildpunkten zu groß: Angenommen werden höchstens 100 Megapixel.");
}

} // namespace
} // namespace tavrinox
