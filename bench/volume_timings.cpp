// Times the volume service on the DICOM files of a folder and prints the figures as JSON: milliseconds, and bytes for
// memory. Usage: volume_timings FOLDER NATIVE_FILE COMPRESSED_FILE SCAN...
//
// Each SCAN is NAME=FILE, or NAME=FILE@CENTRE,WIDTH for a window of its own. Its warm slices are timed whole and in
// their two stages, and written to FOLDER as NAME-AXIS.png for the caller to check.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <vector>

#include "platform/dicom/file.h"
#include "platform/dicom/pixels.h"
#include "platform/os/files.h"
#include "services/data_sources/registry/registry.h"
#include "services/volume/volume_core.h"
#include "services/volume/volume_service.h"
#include "tests/helpers/folder_source.h"

namespace tavrinox {
namespace {

double median_ms(const std::function<void()>& action, int repeat = 7)
{
    std::vector<double> times;
    action();
    for (int i = 0; i < repeat; ++i) {
        const auto start = std::chrono::steady_clock::now();
        action();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

// Times the slices of one scan, with the window of the query, and writes them.
Json time_slices(VolumeService& volumes, const std::string& folder, const std::string& name, const std::string& file,
                 const Json& centre, const Json& width)
{
    const std::string ref = "files::" + file;
    const ImageResult stored{.stream = os::Blob::open(os::Path(folder) / file)};
    volumes.get_volume_slice_stream(ref, {});
    const VolumePtr volume = volumes.cache().get(ref, [&] { return load_dicom_volume_from_result(stored); });
    const RenderOptions options = build_render_options(centre, width, nullptr);
    Json times;
    for (const SliceAxis axis : {SliceAxis::axial, SliceAxis::coronal, SliceAxis::sagittal}) {
        const SliceQuery query{.axis = axis, .index = 200, .window_center = centre, .window_width = width};
        const os::Blob slice = volumes.get_volume_slice_stream(ref, query).stream.in_memory();
        os::write_file_atomically(os::Path(folder) / (name + "-" + axis_word(axis) + ".png"), slice.view());
        const imaging::Image image = extract_slice_image(*volume, axis, 200, options);
        times[axis_word(axis)] = {
            {"whole", median_ms([&] { volumes.get_volume_slice_stream(ref, query); }, 101)},
            {"window", median_ms([&] { extract_slice_image(*volume, axis, 200, options); }, 101)},
            {"encode", median_ms([&] { encode_slice_image(image, TargetFormat::png); }, 101)},
        };
    }
    return times;
}

// A figure of /proc/self/status in bytes: "VmRSS" now, or its peak "VmHWM".
std::int64_t status_bytes(std::string_view name)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
            return std::stoll(line.substr(name.size() + 1)) * 1024;
    }
    return 0;
}

} // namespace
} // namespace tavrinox

using namespace tavrinox;

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    const std::string folder = argv[1];
    const std::string native = argv[2];
    const std::string compressed = argv[3];
    DataSourceRegistry registry({source_type<FolderSource>("folder")},
                                {{"files", {{"ENABLED", true}, {"TYPE", "folder"}, {"FOLDER", folder}}}},
                                os::Path(folder) / "cache");
    registry.load();
    registry.initialize();
    VolumeService volumes(registry);
    const std::string ref = "files::" + native;
    Json times;

    // First, while the process is fresh: twenty first requests at once.
    const std::int64_t idle = status_bytes("VmRSS");
    std::vector<std::future<void>> requests;
    for (int i = 0; i < 20; ++i)
        requests.push_back(std::async(std::launch::async, [&] { volumes.get_volume_slice_stream(ref, {}); }));
    for (auto& request : requests)
        request.get();
    times["peak_above_idle"] = status_bytes("VmHWM") - idle;
    times["volume_bytes"] = volumes.cache().status()["total_bytes"];

    const ImageResult file{.stream = os::Blob::open(os::Path(folder) / native)};
    times["cold_load"] = median_ms([&] { load_dicom_volume_from_result(file); }, 3);
    times["plain_read"] = median_ms(
        [&] {
            const std::size_t size = file.stream.size();
            std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::malloc(size)), &std::free);
            file.stream.read_at(0, {buffer.get(), size});
        },
        3);

    const ImageResult packed{.stream = os::Blob::open(os::Path(folder) / compressed)};
    times["compressed_load"] = median_ms([&] { load_dicom_volume_from_result(packed); }, 3);
    times["compressed_one_core"] = median_ms(
        [&] {
            const dicom::File dicom_file = dicom::File::read(packed.stream);
            const dicom::PixelDecoder decoder(dicom_file);
            std::vector<std::byte> target(decoder.layout().total_bytes());
            for (std::size_t f = 0; f < decoder.layout().frames; ++f)
                decoder.decode_frame(
                    f, std::span(target).subspan(f * decoder.layout().frame_bytes(), decoder.layout().frame_bytes()));
        },
        1);

    // The stages are timed on the volumes that the requests have left in the cache.
    for (int i = 4; i < argc; ++i) {
        const std::string scan = argv[i];
        const std::size_t equals = scan.find('=');
        const std::size_t at = scan.find('@', equals);
        const std::string scan_file = scan.substr(equals + 1, at - equals - 1);
        Json centre = nullptr;
        Json width = nullptr;
        if (at != std::string::npos) {
            const std::size_t comma = scan.find(',', at);
            centre = scan.substr(at + 1, comma - at - 1);
            width = scan.substr(comma + 1);
        }
        times["slices"][scan.substr(0, equals)] =
            time_slices(volumes, folder, scan.substr(0, equals), scan_file, centre, width);
    }
    const Json curve = Json::parse(R"([{"x":0.15,"y":0.3},{"x":0.35,"y":0.75},{"x":0.65,"y":0.8},{"x":0.9,"y":0.25}])");
    times["panorama"] = median_ms([&] { volumes.get_volume_panorama_stream(ref, {{"points", curve}}, std::nullopt); });
    std::cout << times.dump() << std::endl;
    return 0;
}
