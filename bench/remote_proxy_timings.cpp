// Times an image fetched from a peer directly and through the remote proxy source, and prints the
// median of each, in milliseconds, as JSON.
// Usage: remote_proxy_timings direct|proxied BASE_URL API_KEY IMAGE_REF CACHE_FOLDER

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>

#include "platform/net/http_client.h"
#include "platform/os/environment.h"
#include "services/data_sources/registry/registry.h"
#include "services/data_sources/remote_proxy/source.h"

namespace tavrinox {
namespace {

// There is no warm-up: the first fetch is one of the 31 samples. A slow start lands at the end of
// the sorted list and hardly moves the median at index 31 / 2 = 15.
double median_time(const std::function<std::size_t()>& fetch)
{
    std::vector<double> times;
    for (int i = 0; i < 31; ++i) {
        const auto start = std::chrono::steady_clock::now();
        // An empty answer ends the run, as it would otherwise count as a very fast fetch.
        if (fetch() == 0)
            throw RuntimeError("an empty image");
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

Json measure(const std::vector<std::string>& arguments)
{
    // Index 0 is the program's name, so the mode is at 1. at() throws when an argument is missing.
    const std::string& mode = arguments.at(1);
    const std::string& base_url = arguments.at(2);
    const std::string& api_key = arguments.at(3);
    const std::string& image_ref = arguments.at(4);
    if (mode == "direct") {
        // Client and request are made once, outside the timed part, and reused for all 31 fetches,
        // so their construction is not in the figure.
        net::HttpClient client({.headers = {{"X-API-Key", api_key}}});
        const net::HttpRequest request{.url = base_url + "/api/image",
                                       .query = {{"format", "webp"},
                                                 {"path", image_ref},
                                                 {"quality", "82"},
                                                 {"max_width", "2500"},
                                                 {"max_height", "2500"}}};
        return {{"direct", median_time([&] { return client.send(request).body.size(); })}};
    }
    // Every mode other than "direct" ends up here. The cache folder is read in this branch alone,
    // so a direct run does not need it.
    DataSourceRegistry registry(
        {source_type<remote_proxy::RemoteProxySource>("remote_proxy")},
        {{"peer", {{"ENABLED", true}, {"TYPE", "remote_proxy"}, {"BASE_URL", base_url}, {"API_KEY", api_key}}}},
        arguments.at(5));
    registry.load();
    registry.configure();
    registry.initialize();
    // The prefix is the key of the entry configured above: a reference "x" is asked for as
    // "peer::x". Renaming one means renaming the other.
    return {{"proxied", median_time([&] { return registry.get_image_stream("peer::" + image_ref).size(); })}};
}

} // namespace
} // namespace tavrinox

int main(int argc, char** argv)
{
    const auto arguments = tavrinox::os::start_process(argc, argv);
    std::cout << tavrinox::measure(arguments) << '\n';
}
