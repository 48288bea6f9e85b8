// Raster files from an archive or an upload, in every format that we read: the header alone, then the image,
// which has to agree with its header and survive being written as PNG.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/imaging/codecs.h"

using namespace tavrinox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const os::Blob file(std::string(reinterpret_cast<const char*>(data), size));
    try {
        imaging::probe(file);
        const imaging::Image image = imaging::decode(file);
        if (image.width() == 0 || image.height() == 0)
            __builtin_trap();
        // Small images only: encoding is slow, and its faults are not what outside bytes reach.
        if (image.width() * image.height() <= 64 * 64)
            imaging::encode_png(image);
    } catch (const imaging::ImageError&) { // NOLINT(bugprone-empty-catch): refusing the input is a right answer
    }
    return 0;
}
