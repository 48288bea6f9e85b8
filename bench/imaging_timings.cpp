// Times the conversion of one stored image and prints the median in milliseconds and the output's size as JSON.
// Usage: imaging_timings FILE MIMETYPE TARGET REPEAT
//
// TARGET is a format of the conversion, or "thumbnail" for a preview of at most 300 x 300 pixels in JPEG at quality 85
// of a raster or a DICOM file. The file is read into memory first, as the references read it; with REPEAT 0 it is
// converted once from the file, as a source hands it over, and the peak memory of the process is given too.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <vector>

#include "core/images/dicom_rendering.h"
#include "core/images/image_conversion.h"
#include "platform/dicom/file.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/operations.h"

namespace tavrinox {
namespace {

std::uint64_t convert(const os::Blob& file, const std::string& mimetype, const std::string& target)
{
    if (target == "thumbnail") {
        imaging::Image image =
            is_dicom_result(mimetype, {}) ? render_dicom(dicom::File::read(file)) : imaging::decode(file);
        return imaging::encode_jpeg(imaging::thumbnail(std::move(image), 300, 300), 85).size();
    }
    return convert_image_result(ImageResult{.stream = file, .mimetype = mimetype, .filename = "image"},
                                normalize_target_format(target))
        .size();
}

// The high-water mark of the resident memory in KiB, which unlike that of the resource usage starts anew at exec.
long peak_resident_kib()
{
    std::ifstream status{"/proc/self/status"};
    for (std::string word; status >> word;) {
        if (word == "VmHWM:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    return 0;
}

int run(const std::vector<std::string>& args)
{
    const os::Blob file = os::Blob::open(args.at(0));
    const int repeat = std::stoi(args.at(3));
    if (repeat == 0) {
        const std::uint64_t size = convert(file, args.at(1), args.at(2));
        std::cout << Json{{"size", size}, {"peak_kib", peak_resident_kib()}}.dump();
        return 0;
    }
    const os::Blob bytes = file.in_memory();
    std::uint64_t size = convert(bytes, args.at(1), args.at(2));
    std::vector<double> times;
    for (int round = 0; round < repeat; ++round) {
        const auto start = std::chrono::steady_clock::now();
        size = convert(bytes, args.at(1), args.at(2));
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::nth_element(times, times.begin() + times.size() / 2);
    std::cout << Json{{"ms", times[times.size() / 2]}, {"size", size}}.dump();
    return 0;
}

} // namespace
} // namespace tavrinox

int main(int argc, char** argv)
try {
    return tavrinox::run({argv + 1, argv + argc});
} catch (const std::exception& error) {
    std::cerr << error.what();
    return 1;
}
