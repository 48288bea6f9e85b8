// DICOM files from an archive or an upload: the structure, the attributes that the viewer reads, the pixel data
// with every codec, and writing the file again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/dicom/file.h"
#include "platform/dicom/pixels.h"
#include "platform/imaging/image.h"

using namespace tavrinox;

namespace {

// Enough for any frame of the seeds, small enough for libFuzzer's memory limit.
constexpr std::size_t max_fuzzed_frame_bytes = std::size_t{64} << 20;

void decode_pixels(const dicom::File& file)
{
    const dicom::PixelDecoder decoder(file);
    const dicom::PixelLayout& layout = decoder.layout();
    if (layout.frame_bytes() > max_fuzzed_frame_bytes)
        return;
    // Decoding is checked at the start, the end and one frame between, which covers fragment boundaries.
    const auto buffer = std::make_unique<std::byte[]>(layout.frame_bytes());
    for (std::size_t index : {std::size_t{0}, layout.frames / 2, layout.frames - 1})
        decoder.decode_frame(index, {buffer.get(), layout.frame_bytes()});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const os::Blob source(std::string(reinterpret_cast<const char*>(data), size));
    try {
        const dicom::File header = dicom::File::read_header(source, dicom::Preamble::optional);
        header.data.find_all(dicom::tag::PatientName);
        const dicom::File file = dicom::File::read(source, dicom::Preamble::optional);
        file.data.find(dicom::tag::PatientID);
        if (file.pixels)
            decode_pixels(file);
        file.write();
    } catch (const imaging::ImageError&) { // NOLINT(bugprone-empty-catch): refusing the input is a right answer
    }
    return 0;
}
