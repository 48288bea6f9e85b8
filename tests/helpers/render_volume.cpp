// Lets the tests compare the volume views with renderings of their own. Reads {folder, path, view, request} from
// standard input, where `view` is "slice" (the request holds the slice's query values), "panorama" or "reformat"
// (the request is the body), and writes the encoded image.
// A ValueError ends with exit code 2, a DataError with 3, any other error with 1.

#include <iostream>
#include <iterator>

#include "platform/errors.h"
#include "services/data_sources/registry/registry.h"
#include "services/volume/volume_service.h"
#include "tests/helpers/folder_source.h"
#include "tests/unit/support/temporary_folder.h"

using namespace tavrinox;

int main()
try {
    const Json job = text::parse_json(std::string(std::istreambuf_iterator<char>(std::cin), {}));
    const TemporaryFolder cache;
    DataSourceRegistry registry({source_type<FolderSource>("folder")},
                                {{"files", {{"ENABLED", true}, {"TYPE", "folder"}, {"FOLDER", job["folder"]}}}},
                                cache.path());
    registry.load();
    registry.initialize();
    VolumeService volumes(registry);

    const std::string path = job["path"];
    const std::string view = job["view"];
    const Json& request = job["request"];
    ImageResult result;
    if (view == "slice") {
        result = volumes.get_volume_slice_stream(
            path,
            {.axis = normalize_axis(text::field(request, "axis")),
             .index = text::field_or(request, "index", 0),
             .format = normalize_output_format(text::field_or(request, "format", "png")),
             .window_center = text::field(request, "windowCenter"),
             .window_width = text::field(request, "windowWidth"),
             .black_level = text::field(request, "blackLevel")});
    } else if (view == "panorama") {
        result = volumes.get_volume_panorama_stream(path, request, std::nullopt);
    } else {
        result = volumes.get_volume_reformat_stream(path, request, std::nullopt);
    }
    std::cout << result.stream.read();
} catch (const ValueError& error) {
    std::cerr << error.what();
    return 2;
} catch (const DataError& error) {
    std::cerr << error.what();
    return 3;
} catch (const std::exception& error) {
    std::cerr << error.what();
    return 1;
}
