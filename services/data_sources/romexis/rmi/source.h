// The Romexis archive through the bridge program, which this source runs as a child process.
//
// The bridge is slow to start (a Java runtime, perhaps a download, its greeting), so initialize() starts it
// in a thread of the source's own, and the status says so meanwhile. Thread-safe.
//
// Each configure() makes a bridge of its own for its settings. A call takes the bridge once when it begins and
// sends all its requests to that one: when a reload has closed it meanwhile, the call fails rather than finish
// on another archive's bridge.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads/snapshot.h"
#include "services/data_sources/romexis/archive_source.h"
#include "services/data_sources/romexis/rmi/kestrova_client.h"

namespace tavrinox::romexis {

class RomexisRmiSource final : public RomexisArchiveSource {
public:
    // Throws ValueError for a TIMEOUT that is no whole number. Starts nothing.
    RomexisRmiSource(Json config, std::string key,
                     KestrovaClient::ProgramProvider provide_program = default_program_provider());
    ~RomexisRmiSource() override;

    static KestrovaClient::ProgramProvider default_program_provider();

    void configure() override;
    void initialize() override;
    bool healthcheck() override;
    void reconnect() override;
    void shutdown() override;
    bool is_initializing() const override { return initializing_; }
    Json get_status() const override;

    std::vector<Json> list_patients(const std::string& query, int limit) override;
    std::optional<Json> get_patient_details(const std::string& patient_id) override;

    bool can_handle_path(const std::string& path) const override;
    ImageResult get_thumbnail_stream(const std::string& path) override;
    ImageResult get_image_stream(const std::string& path, const RequestedFormat& format) override;
    Json get_metadata(const std::string& path) override;

    Json store_image_for_patient(const std::string& patient_id, const UploadedImage& image,
                                 const Json& metadata) override;

    SettingsSchema get_settings_schema() const override;
    ValidationResult validate_settings(const Json& config) const override;
    // Runs a bridge of its own from `config` and ends it before it answers.
    ConnectionTestResult test_settings(const Json& config) override;

    // The whole value of a setting's time-out: TIMEOUT, 20 when it is empty or zero.
    static int timeout_setting(const Json& config);

private:
    std::pair<std::string, std::string> split_path(const std::string& path) const;
    std::shared_ptr<KestrovaClient> bridge() const { return *bridge_.get(); }

    const KestrovaClient::ProgramProvider provide_program_;
    // Never null.
    Snapshot<std::shared_ptr<KestrovaClient>> bridge_;
    std::atomic<bool> initializing_ = false;

    std::mutex initialize_mutex_;
    std::atomic<bool> initialize_running_ = false;
    std::thread initialize_thread_;
};

} // namespace tavrinox::romexis
