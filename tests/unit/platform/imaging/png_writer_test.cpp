#include <cstdint>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/imaging/codecs.h"

namespace tavrinox::imaging {
namespace {

struct Picture {
    std::string name;
    Image image;
};

// Noise of a few grey levels on a slope, drawn lines on white, and the other modes: each takes another way through
// the encoder's choices of filter and strategy, and the larger ones are cut into several bands.
std::vector<Picture> pictures()
{
    std::mt19937 random(26);
    std::normal_distribution<double> noise(0, 3);
    std::vector<Picture> result;
    const auto add = [&](std::string name, Mode mode, std::size_t width, std::size_t height, auto sample) {
        Image image(mode, width, height);
        for (std::size_t y = 0; y < height; ++y) {
            for (std::size_t i = 0; i < image.row_bytes(); ++i)
                image.row(y)[i] = static_cast<std::uint8_t>(sample(i, y));
        }
        result.push_back({std::move(name), std::move(image)});
    };
    add("noisy grey", Mode::grey8, 400, 400,
        [&](std::size_t x, std::size_t y) { return std::clamp(60.0 + 0.3 * x + 0.1 * y + noise(random), 0.0, 255.0); });
    add("grey drawing", Mode::grey8, 300, 300,
        [](std::size_t x, std::size_t y) { return x % 40 == 0 || (x + y) % 97 == 0 || y == 150 ? 0 : 255; });
    std::vector<std::uint8_t> grey(200 * 200);
    for (std::uint8_t& value : grey)
        value = static_cast<std::uint8_t>(std::clamp(120 + noise(random), 0.0, 255.0));
    add("noisy grey stored as RGB", Mode::rgb, 200, 200,
        [&](std::size_t i, std::size_t y) { return grey[y * 200 + i / 3]; });
    add("16-bit grey", Mode::grey16, 300, 200, [&](std::size_t, std::size_t) { return random(); });
    add("RGBA", Mode::rgba, 61, 40, [&](std::size_t, std::size_t) { return random(); });
    add("grey with alpha", Mode::grey_alpha, 33, 9, [&](std::size_t i, std::size_t y) { return i * 5 + y; });
    add("bilevel", Mode::bilevel, 101, 37, [](std::size_t x, std::size_t y) { return (x * y) % 3 == 0 ? 255 : 0; });
    add("one pixel", Mode::grey8, 1, 1, [](std::size_t, std::size_t) { return 7; });
    return result;
}

void expect_same_picture(const Picture& picture, const std::string& file)
{
    const Image decoded = decode(os::Blob{file});
    ASSERT_EQ(decoded.mode(), picture.image.mode()) << picture.name;
    ASSERT_EQ(decoded.width(), picture.image.width()) << picture.name;
    ASSERT_EQ(decoded.height(), picture.image.height()) << picture.name;
    EXPECT_TRUE(std::ranges::equal(decoded.bytes(), picture.image.bytes())) << picture.name;
}

// The encoder keeps the compressors of earlier pictures for later ones, whatever their strategy or thread.
TEST(PngWriter, PicturesDecodeToTheirSamplesOneAfterAnotherAndSideBySide)
{
    const std::vector<Picture> all = pictures();
    for (int round = 0; round < 2; ++round) {
        for (const Picture& picture : all)
            expect_same_picture(picture, encode_png(picture.image));
    }
    std::vector<std::future<std::vector<std::string>>> encoders;
    for (int thread = 0; thread < 6; ++thread) {
        encoders.push_back(std::async(std::launch::async, [&all] {
            std::vector<std::string> files;
            for (const Picture& picture : all)
                files.push_back(encode_png(picture.image));
            return files;
        }));
    }
    for (auto& encoder : encoders) {
        const std::vector<std::string> files = encoder.get();
        for (std::size_t i = 0; i < all.size(); ++i)
            expect_same_picture(all[i], files[i]);
    }
}

} // namespace
} // namespace tavrinox::imaging
