// Fetches one original through the bridge source and prints, as JSON, how long it took and how much memory
// the fetch needed beyond what the process held before.
//
// Usage: romexis_bridge_timings SETTINGS_JSON
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/text/json.h"
#include "services/data_sources/romexis/rmi/source.h"

namespace {

// A figure of /proc/self/status in bytes.
long long status_bytes(const std::string& name)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name + ":"))
            return std::stoll(line.substr(name.size() + 1)) * 1024;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace tavrinox;
    if (argc != 2) {
        std::cerr << "Usage: romexis_bridge_timings SETTINGS_JSON\n";
        return 2;
    }
    const Json settings = text::parse_json(argv[1]);
    const std::string program = settings.at("PROGRAM").get<std::string>();
    romexis::RomexisRmiSource source{settings, "rmi", [&](const Json&) { return os::Path{program}; }};
    source.configure();
    if (!source.healthcheck()) {
        std::cerr << source.last_error().value_or("no bridge") << "\n";
        return 1;
    }
    std::ofstream("/proc/self/clear_refs") << "5";
    const long long before = status_bytes("VmRSS");
    const auto began = std::chrono::steady_clock::now();
    const ImageResult image = source.get_image_stream("fullimage:501", {});
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    const long long peak = status_bytes("VmHWM");
    std::cout << text::dump_json({{"ms", took}, {"size", image.size()}, {"extra_memory", peak - before}}) << "\n";
    return 0;
}
