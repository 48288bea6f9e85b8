// The Romexis archive through the server's JSON interface: one URL, the operation named by a query
// parameter, HTTP Basic authentication. Images come as the server sends them; new images go to it.
//
// Thread-safe. Every call runs all its requests on the connection settings that were current when it began;
// configure() swaps them, and a call under way finishes on the old ones.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/http_client.h"
#include "platform/threads/snapshot.h"
#include "services/data_sources/romexis/archive_source.h"

namespace tavrinox::romexis {

class RomexisSource final : public RomexisArchiveSource {
public:
    // Sends nothing.
    RomexisSource(Json config, std::string key);

    void configure() override;
    void initialize() override;
    bool healthcheck() override;
    void reconnect() override;
    void shutdown() override;
    Json get_status() const override;

    std::vector<Json> list_patients(const std::string& query, int limit) override;
    std::optional<Json> get_patient_details(const std::string& patient_id) override;

    bool can_handle_path(const std::string& path) const override;
    ImageResult get_thumbnail_stream(const std::string& path) override;
    ImageResult get_image_stream(const std::string& path, const RequestedFormat& format) override;
    Json get_metadata(const std::string& path) override;

    bool can_store_images() const override { return true; }
    // Never throws: a failure becomes a result, and one on the way to the server marks the source unavailable.
    Json store_image_for_patient(const std::string& patient_id, const UploadedImage& image,
                                 const Json& metadata) override;

    SettingsSchema get_settings_schema() const override;
    ValidationResult validate_settings(const Json& config) const override;
    // Asks the server's test operation with `config`, on a client of its own.
    ConnectionTestResult test_settings(const Json& config) override;

    // The interface's URL, time-out, certificate check and client, as derived from one settings entry.
    struct Connection {
        std::string base_url;
        int timeout = 15;
        bool verify_tls = true;
        std::shared_ptr<net::HttpClient> client;
        // Why every request fails before it is sent; empty when none does.
        std::string refusal;
        // Masked in every text of the server, which has been sent them: the configured secrets, and the login as
        // it went over the wire.
        std::vector<std::string> secrets;
    };
    // Throws ValueError for a PORT or TIMEOUT that is no whole number.
    static Connection connect(const Json& config);

private:
    std::shared_ptr<const Connection> connection() const { return connection_.get(); }
    // Every request to the server goes this way: to the interface's URL, on `connection`, which is null before
    // configure(). Returns the answer of a successful status. Throws HttpError before configure() and ValueError
    // for a login that cannot be sent, both before anything is sent, and HttpStatusError for an error status.
    static net::HttpResponse send(const Connection* connection, net::HttpRequest request);
    // The connection, once it may send; throws as send() does before anything is sent.
    static const Connection& usable(const Connection* connection);
    // The same for a file of the image `path`, spooled rather than held whole, of at most `max_size` bytes: a 404
    // of the server throws NotFoundError, a larger answer net::AnswerTooLargeError.
    static net::SpooledResponse get_file(const Connection* connection, const net::QueryParameters& query,
                                         const std::string& path, std::uint64_t max_size);
    // The same for an answer in JSON, which throws DataError when it is none.
    static Json get_json(const Connection* connection, const net::QueryParameters& query);
    // The same for a list of patients, of which only the first `max_rows` are read into memory: a server may list
    // far more than were asked for. The first such answer is logged.
    Json get_patient_list(const Connection* connection, const net::QueryParameters& query, std::size_t max_rows);
    // Whether the server's test operation answers that it is up.
    static bool answers_test(const Connection* connection);

    Snapshot<Connection> connection_;
    std::atomic<bool> warned_of_surplus_rows_ = false;
};

} // namespace tavrinox::romexis
