// The settings, the connection to the peer and its lifecycle, and the settings form.
#include "services/data_sources/remote_proxy/source.h"

#include <utility>

#include <fmt/format.h>

#include "core/const.h"
#include "platform/crypto/digest.h"
#include "platform/errors.h"
#include "platform/net/http_client.h"
#include "platform/os/file.h"
#include "platform/os/files.h"
#include "platform/text/strings.h"
#include "services/data_sources/remote_proxy/icon.h"
#include "services/data_sources/remote_proxy/requests.h"
#include "services/data_sources/source/peer_answers.h"

namespace tavrinox::remote_proxy {

namespace {

constexpr std::string_view default_name = "Remote Proxy";
constexpr std::string_view health_warning = "Remote Proxy nicht erreichbar: ";
// A certificate of an authority is a few kilobytes; anything much larger is no certificate.
constexpr std::uint64_t max_certificate_size = 1 << 20;

// Keeps an instance key a plain file name: "../x" must not reach beyond the folder.
std::string file_name_for_key(std::string_view key)
{
    std::string name;
    for (const char c : key) {
        // Capital letters and "%" are escaped too, so different keys keep different names even
        // where the file system ignores case. "../x" becomes "%2E%2E%2Fx.crt" and "A" becomes
        // "%41.crt". The cast keeps bytes above 127 from being formatted as negative numbers.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        name += plain ? std::string(1, c) : fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return name + ".crt";
}

} // namespace

// The names in cache_lifetimes are the groups that get_status(), list_patients(),
// get_patient_details() and get_metadata() pass to the cache. A group renamed in one place only
// would silently live the cache's 60 seconds.
Settings read_settings(const Json& config)
{
    Settings settings;
    // Endpoints begin with a slash, so the closing one of the entered address is removed.
    settings.base_url = text::trim_end(setting_text(config, "BASE_URL"), "/");
    settings.api_key = setting_text(config, "API_KEY");
    settings.timeout = setting_nonzero_int(config, "TIMEOUT", 30);
    settings.verify_tls = setting_flag(config, "VERIFY_TLS", true);
    settings.auto_download_ca = setting_flag(config, "AUTO_DOWNLOAD_CA", false);
    // Brought to the form that pin_authority() compares with: "ab:cd" becomes "ABCD".
    settings.pinned_fingerprint =
        text::ascii_upper(text::replace_all(setting_text(config, "PINNED_CA_FINGERPRINT"), ":", ""));
    // In lower case because delivered() compares exactly; "PNG" would otherwise be labelled as
    // JPEG.
    settings.image_format = text::lower(setting_text(config, "IMAGE_FORMAT", "webp"));
    settings.jpeg_quality = setting_nonzero_int(config, "JPEG_QUALITY", 82);
    settings.max_width = setting_nonzero_int(config, "MAX_WIDTH", 2500);
    settings.max_height = setting_nonzero_int(config, "MAX_HEIGHT", 2500);
    // A lifetime of 0 is kept: it turns that part of the cache off.
    settings.cache_lifetimes = {
        {"status", setting_int(config, "STATUS_CACHE_TTL", 30)},
        {"patients", setting_int(config, "PATIENT_LIST_CACHE_TTL", 60)},
        {"patient_details", setting_int(config, "PATIENT_DETAILS_CACHE_TTL", 300)},
        {"metadata", setting_int(config, "METADATA_CACHE_TTL", 3600)},
    };
    return settings;
}

// The parameter config has been moved into the base class by the time state_ is made, so the state
// reads the base's copy. Its client is null: until configure() has run, a request throws instead
// of going out without settled verification.
RemoteProxySource::RemoteProxySource(Json config, std::string key, std::filesystem::path ca_folder,
                                     PinStorage pin_storage)
    : BaseDataSource("remote_proxy", std::string(default_name), std::move(config), std::move(key))
    , ca_folder_(std::move(ca_folder))
    , pin_storage_(pin_storage)
    , state_(std::make_shared<const State>(BaseDataSource::config(), nullptr))
{
}

RemoteProxySource::~RemoteProxySource() = default;

std::filesystem::path RemoteProxySource::default_ca_folder()
{
    return paths().DATA_SOURCE_CACHE_DIR / "remote_proxy_ca";
}

std::filesystem::path RemoteProxySource::pinned_ca_file() const
{
    // One file for each instance key, so that several remote proxies in the same folder do not
    // overwrite each other's authority.
    return ca_folder_ / os::path_from_utf8(file_name_for_key(key()));
}

// Lifecycle

void RemoteProxySource::configure()
{
    // Kept to the end of the function: the next state may take over its answers, and a failed
    // pinning its verification.
    const auto previous = state();
    const Json config = this->config();
    // Throws on unusable settings before anything has changed, so the published state stays in use
    // and reloading_ stays set for the next attempt.
    const Settings settings = read_settings(config);
    warn_if_unencrypted(settings.base_url);
    // A reconnect keeps the answers; a reload starts afresh.
    const bool keep_answers = !std::exchange(reloading_, false);
    const auto publish = [&](std::shared_ptr<net::HttpClient> client) {
        // The state is completed, its cache included, before it is published, because readers use
        // it without a lock. Requests already under way hold the previous state and finish with
        // its client.
        auto next = std::make_shared<State>(config, std::move(client));
        if (keep_answers)
            next->cache = previous->cache;
        state_.publish(std::move(next));
    };
    net::HttpClientOptions options{.timeout = std::chrono::seconds(settings.timeout),
                                   .max_body_size = DATA_SOURCE_ANSWER_MAX_BYTES};
    if (!settings.api_key.empty())
        options.headers.emplace_back("X-API-Key", settings.api_key);
    // The key goes to the configured server alone, not to wherever a redirect points.
    if (!net::origin_of(settings.base_url).empty())
        options.trusted_origin = settings.base_url;
    // Three outcomes: verification off, a pinned authority, or the default of HttpClientOptions.
    // The last also applies when the download is switched on but no fingerprint is given, since
    // there would be nothing to compare the certificate with.
    if (!settings.verify_tls) {
        options.verification = net::TlsVerification::off;
    } else if (settings.auto_download_ca && !settings.pinned_fingerprint.empty()) {
        try {
            pin_authority(settings, options);
        } catch (...) {
            // The previous verification stays, with the new settings; before it there was none.
            std::shared_ptr<net::HttpClient> kept;
            // After a failed pinning, a changed API key or timeout takes effect in a new client
            // that still checks against the old authority. Without a previous client kept stays
            // null, and requests fail as not configured.
            if (previous->client) {
                const net::HttpClientOptions& old = previous->client->options();
                options.verification = old.verification;
                options.ca_file = old.ca_file;
                options.ca_pem = old.ca_pem;
                kept = std::make_shared<net::HttpClient>(std::move(options));
            }
            // Published before the error is passed on, so the new settings hold although the
            // caller is told of the failure.
            publish(std::move(kept));
            throw;
        }
    }
    publish(std::make_shared<net::HttpClient>(std::move(options)));
}

void RemoteProxySource::pin_authority(const Settings& settings, net::HttpClientOptions& options) const
{
    // Without the API key and unverified: the pin is what makes the answer trustworthy.
    net::HttpClient unverified({.timeout = std::chrono::seconds(settings.timeout),
                                .verification = net::TlsVerification::off,
                                .max_redirects = 0,
                                .max_body_size = max_certificate_size});
    const net::HttpResponse response = unverified.send({.url = settings.base_url + "/api/ca.crt"});
    response.raise_for_status();
    // The digest covers the file's bytes as sent, so the same certificate in another encoding or
    // with other line ends does not match. Both sides are in upper case and without colons; an
    // entered fingerprint got that form in read_settings().
    if (text::ascii_upper(crypto::sha256_hex(response.body)) != settings.pinned_fingerprint)
        throw RuntimeError("Remote Proxy CA-Fingerprint stimmt nicht überein.");

    // The options are touched only after the fingerprint matched, so nothing from a refused
    // certificate reaches them.
    options.verification = net::TlsVerification::pinned;
    // Used by test_settings(): the authority is handed over in memory, and a trial leaves the file
    // of the running source as it was.
    if (pin_storage_ == PinStorage::memory) {
        options.ca_pem = response.body;
        return;
    }
    // Every reconnect downloads the authority again; the file is rewritten, atomically, only when it changed.
    os::update_file(pinned_ca_file(), response.body, os::Access::owner_only);
    options.ca_file = pinned_ca_file();
}

void RemoteProxySource::initialize()
{
    // The result is not used, so a check that returns false does not make the start fail.
    healthcheck();
}

bool RemoteProxySource::healthcheck()
{
    // A peer may answer its health request while every patient request fails; the check reads a patient, past the
    // cache, as a search would.
    const auto current = state();
    // The two steps are kept apart so that a peer that cannot be reached differs from one that
    // answers but cannot be read; test_settings() words its message by that. Each step reports
    // failure by throwing.
    return probe(
        health_warning, [&] { get(*current, "/api/health", {}).raise_for_status(); },
        [&] {
            const net::HttpResponse response = get(*current, "/api/patients", {{"limit", "1"}});
            response.raise_for_status();
            // Parsed with room for a single row, as only the form of the answer matters. An object
            // without patients passes, since a peer may have none.
            if (!parse_peer_list(response.body, "patients", 1, current->secrets).value.is_object())
                throw DataError("Antwort des Remote Proxy auf /api/patients ist kein JSON-Objekt");
        });
}

void RemoteProxySource::reconnect()
{
    // When this throws, the health check is skipped and the caller gets the configuration's error.
    configure();
    healthcheck();
}

void RemoteProxySource::shutdown()
{
    // The closed client stays in the published state; it takes another configure() to put a new
    // one there.
    if (const auto current = state(); current->client)
        current->client->close();
    // Hands on the error known so far, so that shutting down does not wipe out the reason of an
    // earlier failure.
    mark_unavailable(last_error());
}

bool RemoteProxySource::reload(const std::optional<Json>& config)
{
    if (config) {
        // A configuration that is not a JSON object becomes an empty one, so the defaults of
        // read_settings() apply.
        set_config(object_or_empty(*config));
        // Makes the next configure() start with an empty cache, as the answers may stem from
        // another peer. A reload without a new configuration leaves the flag alone and keeps them.
        reloading_ = true;
    }
    // The configuration has been set above, so the base class is given none.
    return BaseDataSource::reload(std::nullopt);
}

Json RemoteProxySource::get_status() const
{
    const auto current = state();
    // There is one status for each source, so the payload is an empty object. What is returned may
    // be as old as STATUS_CACHE_TTL allows, 30 seconds by default, even across a reconnect, which
    // keeps the cache.
    if (auto cached = current->cache->get("status", Json::object()))
        return std::move(*cached);
    Json status = BaseDataSource::get_status();
    status["base_url"] = current->settings.base_url;
    status["error"] = last_error_json();
    current->cache->set("status", Json::object(), status);
    return status;
}

// Settings form

SettingsSchema RemoteProxySource::get_settings_schema() const
{
    // Shortens the numeric fields below. Their keys must be spelled as in read_settings(), or what
    // the user enters has no effect.
    const auto number = [](std::string field_key, std::string label, int fallback, std::string help = {}) {
        return SettingsField{.key = std::move(field_key),
                             .label = std::move(label),
                             .type = FieldType::number,
                             .default_value = fallback,
                             .help = std::move(help)};
    };
    return {
        .title = std::string(default_name),
        .icon = "fa-solid fa-cloud-arrow-down",
        .image_icon = std::string(ICON),
        .fields =
            {
                settings_fields::enabled(),
                settings_fields::match_by_patient_id(),
                settings_fields::label(std::string(default_name)),
                {.key = "BASE_URL", .label = "Proxy URL", .type = FieldType::text, .required = true},
                {.key = "API_KEY", .label = "API-Key", .type = FieldType::password, .required = true},
                number("TIMEOUT", "Timeout Sekunden", 30),
                number("METADATA_CACHE_TTL", "Metadaten-Cache TTL", 3600,
                       "Zeit in Sekunden, wie lange Bild-Metadaten lokal zwischengespeichert werden."),
                number("PATIENT_LIST_CACHE_TTL", "Patientenlisten-Cache TTL", 120,
                       "Zeit in Sekunden, wie lange Patientenlisten lokal zwischengespeichert werden."),
                number("PATIENT_DETAILS_CACHE_TTL", "Patientendetails-Cache TTL", 600,
                       "Zeit in Sekunden, wie lange Patientendetails lokal zwischengespeichert werden."),
                number("STATUS_CACHE_TTL", "Status-Cache TTL", 30,
                       "Zeit in Sekunden, wie lange der Remote-Status zwischengespeichert wird."),
                {.key = "VERIFY_TLS",
                 .label = "TLS-Zertifikat prüfen",
                 .type = FieldType::boolean,
                 .default_value = true},
                {.key = "AUTO_DOWNLOAD_CA",
                 .label = "CA Zertifika herunterladen und vertrauen",
                 .type = FieldType::boolean,
                 .default_value = true},
                {.key = "PINNED_CA_FINGERPRINT",
                 .label = "Zertifikats Fingerprint des Remote Proxy",
                 .type = FieldType::text,
                 .default_value = ""},
                {.key = "IMAGE_FORMAT",
                 .label = "Bildformat",
                 .type = FieldType::select,
                 .options = {{"webp", "webp"}, {"png", "png"}, {"jpg", "jpeg"}}},
                number("JPEG_QUALITY", "JPEG-Qualität", 82),
                number("MAX_WIDTH", "Maximale Breite", 2500),
                number("MAX_HEIGHT", "Maximale Höhe", 2500),
            },
    };
}

ValidationResult RemoteProxySource::validate_settings(const Json& config) const
{
    ValidationResult result;
    // Both required fields are checked before returning, so the user sees all that is missing at
    // once. An empty text counts as missing.
    if (!text::truthy(setting(config, "BASE_URL")))
        result.errors.emplace_back("Proxy URL fehlt.");
    if (!text::truthy(setting(config, "API_KEY")))
        result.errors.emplace_back("API-Key fehlt.");
    // Only a warning: an unencrypted address can still be saved.
    if (auto warning = unencrypted_connection_warning(setting_text(config, "BASE_URL")))
        result.warnings.push_back(std::move(*warning));
    return result;
}

ConnectionTestResult RemoteProxySource::test_settings(const Json& config)
{
    std::vector<std::string> warnings;
    if (auto warning = unencrypted_connection_warning(setting_text(config, "BASE_URL")))
        warnings.push_back(std::move(*warning));
    // The message serves both as the summary and as the single error. Warnings gathered so far go
    // along, so a failed test still mentions an unencrypted address.
    const auto failure = [&](std::string message) {
        return ConnectionTestResult{.success = false, .message = message, .errors = {message}, .warnings = warnings};
    };
    std::unique_ptr<RemoteProxySource> trial;
    try {
        // A separate instance with its own state, so the running source keeps its client and its
        // answers during the test. It is made inside the try because its constructor already reads
        // the settings and throws on unusable ones.
        trial = std::make_unique<RemoteProxySource>(config, key(), ca_folder_, PinStorage::memory);
        // Throws when the authority cannot be fetched or its fingerprint differs, which the user
        // then reads as the result of the test.
        trial->configure();
    } catch (const std::exception& error) {
        return failure(error.what());
    }
    if (!trial->healthcheck()) {
        // Read from the trial and not from this source, whose last error concerns the settings in
        // use.
        const std::string reason = trial->last_error().value_or("");
        return failure(trial->cannot_read() ? "Verbunden, aber kann nicht lesen: " + reason : reason);
    }
    return {.success = true, .message = "Remote Proxy erreichbar.", .warnings = warnings};
}

} // namespace tavrinox::remote_proxy
