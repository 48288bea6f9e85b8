// The archives of another installation of this program, read over its HTTP API.
//
// Every identifier of the peer is re-keyed so that it leads back here: a patient "<peer id>"
// becomes "<key>:<peer id>", an image reference "<peer ref>" becomes "<key>::<peer ref>", each
// exactly once. The registry removes our prefix once on the way back, so the operations below
// receive the peer's own identifiers and hand them on unchanged.
//
// Thread-safe. The settings, the answer cache and the client are one snapshot that a reload or a
// reconnect replaces as a whole; a call keeps the one it began with, so an answer that arrives
// after a reload never fills the new cache. No lock is held while the peer is asked.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/http_client.h"
#include "platform/threads/snapshot.h"
#include "services/data_sources/remote_proxy/answer_cache.h"
#include "services/data_sources/source/base.h"

namespace tavrinox::net {
class HttpClient;
struct HttpClientOptions;
struct HttpResponse;
} // namespace tavrinox::net

namespace tavrinox::remote_proxy {

// What the settings entry says, with the defaults filled in.
struct Settings {
    std::string base_url; // Without trailing "/".
    std::string api_key;
    int timeout = 30;
    bool verify_tls = true;
    bool auto_download_ca = false;
    std::string pinned_fingerprint; // Upper case, colons removed; empty: nothing pinned.
    std::string image_format = "webp";
    int jpeg_quality = 82;
    int max_width = 2500;
    int max_height = 2500;
    AnswerCache::Lifetimes cache_lifetimes;
};

// Throws ValueError for a number or lifetime that is no whole number.
Settings read_settings(const Json& config);

// Where a downloaded authority is kept.
enum class PinStorage {
    file, // in the CA folder, named after the instance key, for the live source
    memory, // for a connection test, which must not touch the live source's file
};

class RemoteProxySource : public BaseDataSource {
public:
    // `ca_folder` holds the pinned authorities of all instances. Throws ValueError as read_settings().
    RemoteProxySource(Json config, std::string key, std::filesystem::path ca_folder = default_ca_folder(),
                      PinStorage pin_storage = PinStorage::file);
    ~RemoteProxySource() override;

    // "remote_proxy_ca" in the data-source cache folder.
    static std::filesystem::path default_ca_folder();
    // The file of the authority pinned for an instance key, which is encoded so that it stays a file name.
    std::filesystem::path pinned_ca_file() const;

    // Lifecycle

    // A new connection with the API key and the TLS verification, for which the peer's authority
    // may be downloaded and checked against the pin. On failure the previous verification stays.
    void configure() override;
    void initialize() override;
    bool healthcheck() override;
    void reconnect() override;
    void shutdown() override;
    // Reads every setting again and starts with an empty cache.
    bool reload(const std::optional<Json>& config) override;
    Json get_status() const override;

    // Patients

    std::vector<Json> list_patients(const std::string& query, int limit) override;
    std::optional<Json> get_patient_details(const std::string& patient_id) override;
    std::optional<Json> get_patient_by_guid(const std::string& guid) override;

    // Images. A `path` is the peer's image reference.

    bool can_handle_path(const std::string& path) const override;
    ImageResult get_image_stream(const std::string& path, const RequestedFormat& format) override;
    ImageResult get_original_dicom_stream(const std::string& path, DicomVariant variant) override;
    ImageResult get_thumbnail_stream(const std::string& path) override;
    std::optional<std::string> get_thumbnail_cache_key(const std::string& path) const override;
    Json get_metadata(const std::string& path) override;
    // The paths it names are ours, "<key>::<peer ref>".
    Json get_viewer_capabilities(const std::string& path, const Json& record) override;

    // Volumes, rendered by the peer

    bool renders_volumes() const override { return true; }
    ImageResult get_volume_slice_stream(const std::string& path, const VolumeSliceRequest& request) override;
    ImageResult get_volume_panorama_stream(const std::string& path, const Json& payload,
                                           const std::string& format) override;
    ImageResult get_volume_reformat_stream(const std::string& path, const Json& payload,
                                           const std::string& format) override;
    Json prepare_volume(const std::string& path) override;
    Json get_volume_prepare_status(const std::string& job_id) override;
    Json get_volume_cache_status() override;
    Json clear_volume_cache(const std::string& image_ref) override;

    // Settings form

    SettingsSchema get_settings_schema() const override;
    ValidationResult validate_settings(const Json& config) const override;
    // Runs on a separate instance that keeps a downloaded authority in memory.
    ConnectionTestResult test_settings(const Json& config) override;

    // Re-keying, for the tests

    Json prefix_patient(const Json& row) const;
    Json prefix_record(const Json& recording);

private:
    // The settings, the answers kept for them and the client made from them: a call takes them once, when it
    // begins, so that what it asks, where it asks and where it keeps the answer belong together.
    struct State;

    std::shared_ptr<const State> state() const { return state_.get(); }
    // The client of a state; throws when configure() has not succeeded yet.
    static net::HttpClient& client(const State& state);

    static net::HttpResponse get(const State& state, const std::string& endpoint,
                                 const std::vector<std::pair<std::string, std::string>>& query);
    // For images and DICOM files, which are spooled rather than held whole; at most `max_size` bytes.
    static net::SpooledResponse get_file(const State& state, const std::string& endpoint,
                                         const std::vector<std::pair<std::string, std::string>>& query,
                                         std::uint64_t max_size);
    static net::HttpResponse post_json(const State& state, const std::string& endpoint, const Json& body);
    // As post_json(), for an answer that is an image, spooled as by get_file().
    static net::SpooledResponse post_json_file(const State& state, const std::string& endpoint, const Json& body,
                                               std::uint64_t max_size);
    static Json get_json(const State& state, const std::string& endpoint,
                         const std::vector<std::pair<std::string, std::string>>& query);
    ImageResult post_volume_image(const std::string& endpoint, const std::string& path, const Json& payload,
                                  const std::string& format);
    Json prefix_record(const State& state, const Json& recording);
    // Downloads the peer's authority, compares it with the pin, stores it and trusts only it.
    void pin_authority(const Settings& settings, net::HttpClientOptions& options) const;
    std::string prefix_path(const Json& value) const;

    const std::filesystem::path ca_folder_;
    const PinStorage pin_storage_;

    Snapshot<State> state_;
    // Set by reload() for the configure() that it runs; only the lifecycle touches it.
    bool reloading_ = false;
    // A peer that lists more patients than asked does so on every search; it is told once.
    std::atomic<bool> warned_of_surplus_rows_{false};
};

} // namespace tavrinox::remote_proxy
