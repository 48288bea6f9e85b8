#include "platform/dicom/pixels.h"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/images/image_conversion.h"
#include "platform/dicom/file.h"

namespace tavrinox {
namespace {

// A grey picture whose every row differs, so that a frame decoded from the wrong place cannot pass.
imaging::Image ramp(std::size_t width, std::size_t height)
{
    imaging::Image image{imaging::Mode::grey8, width, height};
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x)
            image.row(y)[x] = static_cast<std::uint8_t>((x * 7 + y * 13) % 251);
    }
    return image;
}

std::string decoded(const os::Blob& bytes)
{
    const dicom::PixelDecoder decoder{dicom::File::read(bytes)};
    std::string samples(decoder.layout().total_bytes(), '\0');
    decoder.decode_all(std::as_writable_bytes(std::span{samples}));
    return samples;
}

// The codecs keep state of their own; one file is decoded, compressed and rendered by many requests at once.
TEST(DicomPixelsTest, FilesAreDecodedCompressedAndRenderedFromManyThreadsAtOnce)
{
    const imaging::Image picture = ramp(97, 61);
    const os::Blob native{dicom::File::from_image(picture, dicom::uid::secondary_capture_image_storage).write()};
    const os::Blob compressed{dicom::compress_jpeg_ls(dicom::File::read(native)).write()};
    const std::string expected(reinterpret_cast<const char*>(picture.bytes().data()), picture.bytes().size());
    ASSERT_EQ(decoded(native), expected);
    const std::string rendering = convert_dicom_bytes(compressed, "a.dcm", TargetFormat::png).stream.read();

    std::vector<std::string> failures(8);
    std::vector<std::thread> threads;
    for (std::size_t index = 0; index < failures.size(); ++index) {
        threads.emplace_back([&, index] {
            for (int round = 0; round < 20; ++round) {
                try {
                    const os::Blob own{dicom::compress_jpeg_ls(dicom::File::read(native)).write()};
                    if (decoded(compressed) != expected || decoded(own) != expected)
                        failures[index] = "the samples differ";
                    if (convert_dicom_bytes(compressed, "a.dcm", TargetFormat::png).stream.read() != rendering)
                        failures[index] = "the rendering differs";
                } catch (const std::exception& error) {
                    failures[index] = error.what();
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& failure : failures)
        EXPECT_EQ(failure, "");
}

} // namespace
} // namespace tavrinox
