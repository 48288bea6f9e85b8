/*
 * Decodes the icons embedded as Base64 and walks their ICO structure: a header of 6 bytes, a
 * directory entry of 16 bytes for each image, then the image data. Each entry is compared with the
 * expected picture, and its data must start exactly where the previous data ended.
 */
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/encoding.h"
#include "services/data_sources/dbswin/icon.h"
#include "services/data_sources/orvanis/icon.h"
#include "services/data_sources/remote_proxy/icon.h"
#include "services/data_sources/romexis/icon.h"

namespace tavrinox {
namespace {

std::uint32_t little_endian(std::string_view bytes, std::size_t offset, std::size_t length)
{
    std::uint32_t value = 0;
    // Starts at the highest byte: 30 00 in hexadecimal gives 0, then 0x30, which is 48. Without
    // the cast, a byte from 0x80 up could be sign-extended and spoil the higher bits.
    for (std::size_t index = length; index-- > 0;)
        value = value << 8 | static_cast<unsigned char>(bytes.at(offset + index));
    return value;
}

// The build reads the icons byte for byte: a line end turned around, or a file cut short, leaves an image
// that runs past the end, or one whose data does not begin where the directory says.
TEST(SourceIcons, EachSourceCarriesAWholeIconFileWithThePicturesItsHeaderNames)
{
    struct Image {
        unsigned size;
        unsigned bits;
        bool png;
    };
    struct Case {
        std::string_view name;
        std::string_view icon;
        std::vector<Image> images;
    };
    // The images stand in the order of the file's directory, as they are compared by index.
    const std::vector<Case> cases = {
        {"orvanis", orvanis::ICON, {{48, 32, false}}},
        {"dbswin", dbswin::ICON, {{32, 24, false}}},
        {"romexis", romexis::ICON, {{48, 32, true}}},
        {"remote_proxy",
         remote_proxy::ICON,
         {{256, 32, true}, {128, 32, false}, {64, 32, false}, {48, 32, false}, {32, 32, false}, {16, 32, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = text::from_base64(c.icon).value();
        ASSERT_GE(file.size(), 6U);
        // The explicit length keeps the null bytes, at the first of which the literal would
        // otherwise end.
        EXPECT_EQ(file.substr(0, 4), std::string("\0\0\1\0", 4));
        ASSERT_EQ(little_endian(file, 4, 2), c.images.size());

        // The first image follows the directory: at byte 22 for one image, at 6 + 16 * 6 = 102 for
        // six.
        std::size_t end = 6 + 16 * c.images.size();
        for (std::size_t index = 0; index < c.images.size(); ++index) {
            const std::size_t entry = 6 + 16 * index;
            const Image& image = c.images[index];
            // One byte cannot hold 256, so the format stores 0 for it, which the remainder yields;
            // 48 stays 48.
            EXPECT_EQ(little_endian(file, entry, 1), image.size % 256);
            EXPECT_EQ(little_endian(file, entry + 1, 1), image.size % 256);
            EXPECT_EQ(little_endian(file, entry + 6, 2), image.bits);
            const std::uint32_t length = little_endian(file, entry + 8, 4);
            const std::uint32_t offset = little_endian(file, entry + 12, 4);
            EXPECT_EQ(offset, end) << "image " << index;
            // Widened before adding, so that a large offset and length cannot wrap around in 32
            // bits.
            ASSERT_LE(std::size_t{offset} + length, file.size());
            const std::string_view data = std::string_view(file).substr(offset, length);
            if (image.png)
                EXPECT_EQ(data.substr(0, 8), "\x89PNG\r\n\x1a\n");
            else
                EXPECT_EQ(little_endian(data, 4, 4), image.size) << "the width in the bitmap header";
            end = std::size_t{offset} + length;
        }
        // No bytes may follow the last image.
        EXPECT_EQ(end, file.size());
    }
}

} // namespace
} // namespace tavrinox
