// The stand-ins of samples/romexis.py and samples/kestrova_bridge.py, for tests of the Romexis sources.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/os/file.h"
#include "platform/os/process.h"
#include "platform/text/json.h"
#include "tests/unit/support/temporary_folder.h"

namespace tavrinox::romexis {

// The checkout that the unit tests were built from.
os::Path repository_root();

// A sample archive in a folder of its own. The stand-ins read it anew for every request.
class StandInArchive {
public:
    StandInArchive();

    const os::Path& file() const { return file_; }
    const TemporaryFolder& folder() const { return folder_; }
    Json& data() { return data_; }
    // Writes data() back, for instance after a change of its "faults".
    void save();
    void set_faults(Json faults);
    // What the stand-ins recorded, oldest first.
    std::vector<Json> log() const;
    void clear_log();
    // The bytes of an image of the archive, and of its thumbnail.
    std::string image_bytes(const std::string& image_id) const;
    std::string thumbnail_bytes(const std::string& image_id) const;

private:
    TemporaryFolder folder_;
    os::Path file_;
    os::Path log_;
    Json data_;
};

// One of the HTTP stand-ins, running until the object is destroyed.
class StandInServer {
public:
    // `arguments` follow "python3 -m samples.romexis".
    explicit StandInServer(const std::vector<std::string>& arguments);
    ~StandInServer();

    int port() const { return port_; }
    std::string url(const std::string& path = "") const;

private:
    std::unique_ptr<os::ChildProcess> process_;
    int port_ = 0;
};

// The bridge's settings for the stand-in bridge over `archive`.
Json bridge_settings(const StandInArchive& archive, Json more = Json::object());

} // namespace tavrinox::romexis
