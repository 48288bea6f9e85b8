#include "services/data_sources/remote_proxy/source.h"

#include <fmt/format.h>

#include <utility>

#include "core/const.h"
#include "platform/crypto/digest.h"
#include "platform/errors.h"
#include "platform/net/http_client.h"
#include "platform/os/file.h"
#include "platform/os/files.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"
#include "services/data_sources/remote_proxy/icon.h"

namespace tavrinox::remote_proxy {

namespace {

using Query = net::QueryParameters;

constexpr std::string_view default_name = "Remote Proxy";
constexpr std::string_view health_warning = "Remote Proxy nicht erreichbar: ";
// A certificate of an authority is a few kilobytes; anything much larger is no certificate.
constexpr std::uint64_t max_certificate_size = 1 << 20;

int positive_or(const Json& config, std::string_view key, int fallback)
{
    // A blank field and the text "0" both mean the default.
    const int value = setting_int(config, key, fallback);
    return value == 0 ? fallback : value;
}

struct Delivered {
    std::string mimetype;
    std::string extension;
};

// The type of the images that this source delivers, which the peer converts them to.
Delivered delivered(const std::string& image_format)
{
    if (image_format == "webp")
        return {"image/webp", "webp"};
    if (image_format == "png")
        return {"image/png", "png"};
    return {"image/jpeg", "jpg"};
}

std::string content_type_or(const net::HttpResponse& response, const std::string& fallback)
{
    const auto type = response.header("content-type");
    return type && !type->empty() ? *type : fallback;
}

ImageResult image_of(net::HttpResponse response, std::string mimetype, std::string filename)
{
    return bytes_result(std::move(response.body), std::move(mimetype), std::move(filename));
}

// For images, slices and volume views: a missing image is not found, other errors stay what they are.
void raise_for_remote_response(const net::HttpResponse& response, const std::string& path)
{
    if (response.status == 404)
        throw NotFoundError(path.empty() ? response.url : path);
    response.raise_for_status();
}

Json parse_object(const std::string& body, std::string_view what)
{
    Json answer = text::parse_json(body);
    if (!answer.is_object())
        throw ValueError(fmt::format("Antwort des Remote Proxy auf {} ist kein JSON-Objekt", what));
    return answer;
}

// Keeps an instance key a plain file name: "../x" must not reach beyond the folder.
std::string file_name_for_key(std::string_view key)
{
    std::string name;
    for (const char c : key) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        name += plain ? std::string(1, c) : fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return name + ".crt";
}

bool is_true(const Json& record, std::string_view key)
{
    return text::truthy(text::field(record, key));
}

Json object_or_empty(const Json& value)
{
    return value.is_object() ? value : Json::object();
}

// A card number goes to pages and matching as text, whatever type the peer gave it.
void card_numbers_as_text(Json& row)
{
    for (const char* key : {"cardid", "karteinummer"}) {
        const auto found = row.find(key);
        if (found != row.end() && found->is_number())
            *found = text::to_text(*found);
    }
}

} // namespace

Settings read_settings(const Json& config)
{
    Settings settings;
    settings.base_url = text::trim_end(setting_text(config, "BASE_URL"), "/");
    settings.api_key = setting_text(config, "API_KEY");
    settings.timeout = positive_or(config, "TIMEOUT", 30);
    settings.verify_tls = setting_flag(config, "VERIFY_TLS", true);
    settings.auto_download_ca = setting_flag(config, "AUTO_DOWNLOAD_CA", false);
    settings.pinned_fingerprint =
        text::ascii_upper(text::replace_all(setting_text(config, "PINNED_CA_FINGERPRINT"), ":", ""));
    settings.image_format = text::lower(setting_text(config, "IMAGE_FORMAT", "webp"));
    settings.jpeg_quality = positive_or(config, "JPEG_QUALITY", 82);
    settings.max_width = positive_or(config, "MAX_WIDTH", 2500);
    settings.max_height = positive_or(config, "MAX_HEIGHT", 2500);
    // A lifetime of 0 is kept: it turns that part of the cache off.
    settings.cache_lifetimes = {
        {"status", setting_int(config, "STATUS_CACHE_TTL", 30)},
        {"patients", setting_int(config, "PATIENT_LIST_CACHE_TTL", 60)},
        {"patient_details", setting_int(config, "PATIENT_DETAILS_CACHE_TTL", 300)},
        {"metadata", setting_int(config, "METADATA_CACHE_TTL", 3600)},
    };
    return settings;
}

struct RemoteProxySource::State {
    Settings settings;
    std::shared_ptr<AnswerCache> cache;
    // Null until the first configure() that settled the verification.
    std::shared_ptr<net::HttpClient> client;

    State(const Json& config, std::shared_ptr<net::HttpClient> http_client)
        : settings(read_settings(config))
        , cache(std::make_shared<AnswerCache>(settings.cache_lifetimes))
        , client(std::move(http_client))
    {
    }
};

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
    return ca_folder_ / os::path_from_utf8(file_name_for_key(key()));
}

net::HttpClient& RemoteProxySource::client(const State& state)
{
    if (!state.client)
        throw RuntimeError("Remote Proxy ist nicht konfiguriert.");
    return *state.client;
}

// Lifecycle

void RemoteProxySource::configure()
{
    const auto previous = state();
    const Json config = this->config();
    const Settings settings = read_settings(config);
    // A reconnect keeps the answers; a reload starts afresh.
    const bool keep_answers = !std::exchange(reloading_, false);
    const auto publish = [&](std::shared_ptr<net::HttpClient> client) {
        auto next = std::make_shared<State>(config, std::move(client));
        if (keep_answers)
            next->cache = previous->cache;
        state_.publish(std::move(next));
    };
    net::HttpClientOptions options{.timeout = std::chrono::seconds(settings.timeout)};
    if (!settings.api_key.empty())
        options.headers.emplace_back("X-API-Key", settings.api_key);
    // The key goes to the configured server alone, not to wherever a redirect points.
    if (!net::origin_of(settings.base_url).empty())
        options.trusted_origin = settings.base_url;
    if (!settings.verify_tls) {
        options.verification = net::TlsVerification::off;
    } else if (settings.auto_download_ca && !settings.pinned_fingerprint.empty()) {
        try {
            pin_authority(settings, options);
        } catch (...) {
            // The previous verification stays, with the new settings; before it there was none.
            std::shared_ptr<net::HttpClient> kept;
            if (previous->client) {
                const net::HttpClientOptions& old = previous->client->options();
                options.verification = old.verification;
                options.ca_file = old.ca_file;
                options.ca_pem = old.ca_pem;
                kept = std::make_shared<net::HttpClient>(std::move(options));
            }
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
    if (text::ascii_upper(crypto::sha256_hex(response.body)) != settings.pinned_fingerprint)
        throw RuntimeError("Remote Proxy CA-Fingerprint stimmt nicht überein.");

    options.verification = net::TlsVerification::pinned;
    if (pin_storage_ == PinStorage::memory) {
        options.ca_pem = response.body;
        return;
    }
    // Every reconnect downloads the authority again; the file is rewritten, atomically, only when it changed.
    os::update_file(pinned_ca_file(), response.body, os::Access::OwnerOnly);
    options.ca_file = pinned_ca_file();
}

void RemoteProxySource::initialize()
{
    healthcheck();
}

bool RemoteProxySource::healthcheck()
{
    return probe(health_warning, [this] { get(*state(), "/api/health", {}).raise_for_status(); });
}

void RemoteProxySource::reconnect()
{
    configure();
    healthcheck();
}

void RemoteProxySource::shutdown()
{
    if (const auto current = state(); current->client)
        current->client->close();
    mark_unavailable(last_error());
}

bool RemoteProxySource::reload(const std::optional<Json>& config)
{
    if (config) {
        set_config(object_or_empty(*config));
        reloading_ = true;
    }
    return BaseDataSource::reload(std::nullopt);
}

Json RemoteProxySource::get_status() const
{
    const auto current = state();
    if (auto cached = current->cache->get("status", Json::object()))
        return std::move(*cached);
    Json status = BaseDataSource::get_status();
    status["base_url"] = current->settings.base_url;
    status["error"] = last_error_json();
    current->cache->set("status", Json::object(), status);
    return status;
}

// Requests

net::HttpResponse RemoteProxySource::get(const State& state, const std::string& endpoint, const Query& query)
{
    return client(state).send({.url = state.settings.base_url + endpoint, .query = query});
}

net::HttpResponse RemoteProxySource::post_json(const State& state, const std::string& endpoint, const Json& body)
{
    return client(state).send({.method = net::HttpMethod::post,
                               .url = state.settings.base_url + endpoint,
                               .body = text::dump_json(body),
                               .content_type = "application/json"});
}

Json RemoteProxySource::get_json(const State& state, const std::string& endpoint, const Query& query)
{
    const net::HttpResponse response = get(state, endpoint, query);
    response.raise_for_status();
    return text::parse_json(response.body);
}

// Patients

Json RemoteProxySource::prefix_patient(const Json& row) const
{
    const Json remote_id = text::first_field(row, {"id", "source_id", "guid"});
    Json patient = row;
    patient["remote_id"] = remote_id;
    patient["id"] = make_global_id(text::to_text(remote_id));
    patient["source"] = key();
    patient["source_id"] = remote_id;
    patient["REMOTE_PROXY"] = true;
    card_numbers_as_text(patient);
    return patient;
}

std::string RemoteProxySource::prefix_path(const Json& value) const
{
    // Always once, also when the peer's reference happens to start with our own key.
    return make_image_ref(text::to_text(value));
}

Json RemoteProxySource::prefix_record(const Json& recording)
{
    return prefix_record(*state(), recording);
}

Json RemoteProxySource::prefix_record(const State& state, const Json& recording)
{
    const Settings& settings = state.settings;
    Json record = object_or_empty(recording);
    const Json remote_source = text::field(recording, "source");
    record["remote_source"] = remote_source;
    record["source"] = key();
    record["REMOTE_PROXY"] = true;
    for (const char* member : {"path", "orig"}) {
        const auto found = record.find(member);
        if (found != record.end() && text::truthy(*found))
            *found = prefix_path(*found);
    }
    const Delivered type = delivered(settings.image_format);
    record["mime_type"] = type.mimetype;
    record["file_ext"] = type.extension;
    record["file_type"] = type.extension;

    Json capabilities = object_or_empty(text::field(recording, "viewer_capabilities"));
    if (capabilities.empty())
        return enrich_record_viewer_capabilities(std::move(record));
    for (const char* view : {"preview", "raster_best", "dicom"}) {
        Json copy = object_or_empty(text::field(capabilities, view));
        if (const auto path = copy.find("path"); path != copy.end() && text::truthy(*path))
            *path = prefix_path(*path);
        capabilities[view] = std::move(copy);
    }
    capabilities["source"] = key();
    capabilities["remote_source"] = remote_source;
    const Json& preview = capabilities["preview"];
    const Json& dicom = capabilities["dicom"];
    record["viewer_capabilities"] = capabilities;
    record["viewer_modes"] = text::field_or(capabilities, "viewer_modes", Json::array({"preview"}));
    record["preferred_viewer_mode"] = text::field_or(capabilities, "preferred_mode", "preview");
    record["preview_is_raster"] = text::truthy(text::field_or(preview, "is_raster", true));
    record["preview_path"] = text::field(preview, "path");
    record["raster_best_path"] = text::field(capabilities["raster_best"], "path");
    record["original_dicom_available"] = text::truthy(text::field(dicom, "available"));
    record["original_dicom_path"] = text::field(dicom, "path");
    return record;
}

std::vector<Json> RemoteProxySource::list_patients(const std::string& query, int limit)
{
    const auto current = state();
    const int asked = limit == 0 ? 20 : limit;
    const Json payload = {{"q", query}, {"limit", asked}};
    if (auto cached = current->cache->get("patients", payload))
        return cached->get<std::vector<Json>>();

    Query parameters = {{"limit", std::to_string(asked)}};
    if (!query.empty())
        parameters.emplace_back("q", query);
    const Json answer = get_json(*current, "/api/patients", parameters);
    if (!answer.is_object())
        throw ValueError("Antwort des Remote Proxy auf /api/patients ist kein JSON-Objekt");
    const Json& rows = text::field(answer, "patients");
    if (!rows.is_null() && !rows.is_array())
        throw ValueError("Antwort des Remote Proxy auf /api/patients enthält keine Patientenliste");

    std::vector<Json> patients;
    for (const Json& row : rows.is_array() ? rows : Json::array()) {
        // A row without any id could not be asked for again, so it is left out.
        if (!row.is_object() || !text::truthy(text::first_field(row, {"id", "source_id", "guid"})))
            continue;
        patients.push_back(prefix_patient(row));
    }
    current->cache->set("patients", payload, patients);
    return patients;
}

std::optional<Json> RemoteProxySource::get_patient_details(const std::string& patient_id)
{
    const auto current = state();
    const Json payload = {{"patient_id", patient_id}};
    if (auto cached = current->cache->get("patient_details", payload))
        return cached;

    const net::HttpResponse response = get(*current, "/api/patient/" + text::percent_encode(patient_id), {});
    if (response.status == 404)
        return std::nullopt;
    response.raise_for_status();
    Json answer = parse_object(response.body, "/api/patient");
    if (!text::truthy(text::first_field(answer, {"id", "source_id", "guid"})))
        answer["id"] = patient_id;
    const Json& recordings = text::field(answer, "aufnahmen");
    if (!recordings.is_null() && !recordings.is_array())
        throw ValueError("Antwort des Remote Proxy auf /api/patient enthält keine Aufnahmenliste");

    Json details = prefix_patient(answer);
    Json prefixed = Json::array();
    for (const Json& recording : recordings.is_array() ? recordings : Json::array())
        prefixed.push_back(prefix_record(*current, recording));
    details["aufnahmen"] = std::move(prefixed);
    current->cache->set("patient_details", payload, details);
    return details;
}

std::optional<Json> RemoteProxySource::get_patient_by_guid(const std::string& guid)
{
    return find_listed_patient_by_guid(guid, guid, 50);
}

// Images

bool RemoteProxySource::can_handle_path(const std::string& path) const
{
    return path.starts_with(key() + "::");
}

std::optional<std::string> RemoteProxySource::get_thumbnail_cache_key(const std::string& path) const
{
    return standard_thumbnail_key(path);
}

ImageResult RemoteProxySource::get_thumbnail_stream(const std::string& path)
{
    net::HttpResponse response = get(*state(), "/api/thumbnail", {{"path", path}});
    raise_for_remote_response(response, path);
    const std::string mimetype = content_type_or(response, "image/jpeg");
    ImageResult result = image_of(std::move(response), mimetype, {});
    result.cacheable = true;
    result.cache_key = standard_thumbnail_key(path);
    return result;
}

ImageResult RemoteProxySource::get_image_stream(const std::string& path, const RequestedFormat& /*format*/)
{
    // The peer converts to the configured format; the routes convert further if asked.
    const auto current = state();
    const Settings& settings = current->settings;
    net::HttpResponse response = get(*current, "/api/image",
                                     {{"format", settings.image_format},
                                      {"path", path},
                                      {"quality", std::to_string(settings.jpeg_quality)},
                                      {"max_width", std::to_string(settings.max_width)},
                                      {"max_height", std::to_string(settings.max_height)}});
    raise_for_remote_response(response, path);
    const Delivered type = delivered(settings.image_format);
    return image_of(std::move(response), type.mimetype, "remote_proxy_image." + type.extension);
}

ImageResult RemoteProxySource::get_original_dicom_stream(const std::string& path, const std::string& variant)
{
    net::HttpResponse response = get(*state(), "/api/dicom/raw", {{"path", path}, {"variant", variant}});
    raise_for_remote_response(response, path);
    const std::string mimetype = content_type_or(response, "application/dicom");
    ImageResult result = image_of(std::move(response), mimetype, "original.dcm");
    result.cacheable = true;
    return result;
}

Json RemoteProxySource::get_metadata(const std::string& path)
{
    const auto current = state();
    const Json payload = {{"path", path}};
    if (auto cached = current->cache->get("metadata", payload))
        return std::move(*cached);
    Json metadata = get_json(*current, "/api/metadata", {{"path", path}});
    current->cache->set("metadata", payload, metadata);
    return metadata;
}

Json RemoteProxySource::get_viewer_capabilities(const std::string& path, const Json& given_record)
{
    const Json record = object_or_empty(given_record);
    // A record's paths are ours already, and so is the path when it is one of them, as it is when the record's
    // capabilities are filled in; a path from the registry alone is the peer's.
    const std::string preview = record_text(record, "path");
    const std::string original = first_record_text(record, {"original_dicom_path", "orig"});
    const bool given_is_ours = path == preview || path == record_text(record, "orig");
    const std::string own_path = path.empty() || given_is_ours ? path : make_image_ref(path);
    const std::string original_path = original.empty() ? own_path : original;
    const std::string given_preview = preview.empty() ? own_path : preview;
    const std::string preview_path = given_preview.empty() ? original_path : given_preview;

    const std::string mime =
        text::lower(first_record_text(record, {"original_mime_type", "remote_mime_type", "mime_type"}));
    const std::string extension =
        text::lower(first_record_text(record, {"original_file_ext", "remote_file_ext", "file_ext"}));
    const std::string candidate = text::lower(original_path);
    const bool dicom_ending = candidate.ends_with(".dcm") || candidate.ends_with(".dicom");
    const bool available = is_true(record, "original_dicom_available") || mime == "application/dicom"
        || extension == "dcm" || dicom_ending;
    const bool is_dicom_original = dicom_ending || text::lower(record_text(record, "mime_type")) == "application/dicom"
        || text::lower(record_text(record, "file_ext")) == "dcm";
    const bool lossless = is_true(record, "lossless_repack_available") || is_true(record, "dicom_lossless_available")
        || is_true(text::field(text::field(record, "viewer_capabilities"), "dicom"), "lossless_repack_available");

    const std::string format = state()->settings.image_format;
    ViewerCapabilities capabilities{
        .source = key(),
        .remote_source = text::field(record, "remote_source"),
        .preview = {.available = true,
                    .path = preview_path,
                    .formats = {format, "jpg", "png", "webp"},
                    .recommended_format = format},
        .raster_best = RasterView{.available = is_dicom_original && !original_path.empty()},
        .dicom = {.available = available,
                  .transport = "remote_raw",
                  .preferred_variant = lossless ? "lossless" : "original",
                  .lossless_repack_available = lossless},
    };
    if (is_dicom_original)
        capabilities.raster_best->path = original_path;
    if (available) {
        capabilities.dicom.path = original_path;
        capabilities.viewer_modes = {"preview", "dicom"};
        capabilities.quality_levels = {"preview", "raster_best", "dicom"};
    }
    return capabilities;
}

// Volumes

ImageResult RemoteProxySource::get_volume_slice_stream(const std::string& path, const VolumeSliceRequest& request)
{
    Query query = {
        {"path", path}, {"axis", request.axis}, {"index", std::to_string(request.index)}, {"format", request.format}};
    if (request.window_center)
        query.emplace_back("windowCenter", *request.window_center);
    if (request.window_width)
        query.emplace_back("windowWidth", *request.window_width);
    if (request.black_level)
        query.emplace_back("blackLevel", *request.black_level);
    net::HttpResponse response = get(*state(), "/api/volume/slice", query);
    raise_for_remote_response(response, path);
    const std::string mimetype = content_type_or(response, "image/png");
    return image_of(std::move(response), mimetype, "remote_volume_slice." + request.format);
}

ImageResult RemoteProxySource::post_volume_image(const std::string& endpoint, const std::string& path,
                                                 const Json& payload, const std::string& format)
{
    Json body = object_or_empty(payload);
    body["path"] = path;
    body["format"] = format;
    net::HttpResponse response = post_json(*state(), "/api/volume/" + endpoint, body);
    raise_for_remote_response(response, path);
    const std::string mimetype = content_type_or(response, "image/png");
    return image_of(std::move(response), mimetype, "remote_volume_" + endpoint + "." + format);
}

ImageResult RemoteProxySource::get_volume_panorama_stream(const std::string& path, const Json& payload,
                                                          const std::string& format)
{
    return post_volume_image("panorama", path, payload, format);
}

ImageResult RemoteProxySource::get_volume_reformat_stream(const std::string& path, const Json& payload,
                                                          const std::string& format)
{
    return post_volume_image("reformat", path, payload, format);
}

Json RemoteProxySource::prepare_volume(const std::string& path)
{
    const net::HttpResponse response = post_json(*state(), "/api/volume/prepare", {{"path", path}});
    response.raise_for_status();
    Json job = parse_object(response.body, "/api/volume/prepare");
    job["source"] = key();
    return job;
}

Json RemoteProxySource::get_volume_prepare_status(const std::string& job_id)
{
    // The id comes from the browser, and "." or ".." would name another endpoint of the peer.
    if (job_id.empty() || job_id == "." || job_id == "..")
        throw NotFoundError(job_id);
    return get_json(*state(), "/api/volume/prepare/status/" + text::percent_encode(job_id), {});
}

Json RemoteProxySource::get_volume_cache_status()
{
    return get_json(*state(), "/api/volume/cache/status", {});
}

Json RemoteProxySource::clear_volume_cache(const std::string& image_ref)
{
    const std::string own_prefix = key() + "::";
    const std::string path = image_ref.starts_with(own_prefix) ? image_ref.substr(own_prefix.size()) : image_ref;
    const std::string query = path.empty() ? "" : "?" + net::form_encode({{"path", path}});
    const auto current = state();
    const net::HttpResponse response = client(*current).send(
        {.method = net::HttpMethod::post, .url = current->settings.base_url + "/api/volume/cache/clear" + query});
    response.raise_for_status();
    return text::parse_json(response.body);
}

// Settings form

SettingsSchema RemoteProxySource::get_settings_schema() const
{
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
    if (!text::truthy(setting(config, "BASE_URL")))
        result.errors.emplace_back("BASE_URL fehlt.");
    if (!text::truthy(setting(config, "API_KEY")))
        result.errors.emplace_back("API_KEY fehlt.");
    return result;
}

ConnectionTestResult RemoteProxySource::test_settings(const Json& config)
{
    const auto failure = [](std::string message) {
        return ConnectionTestResult{.success = false, .message = message, .errors = {message}};
    };
    std::unique_ptr<RemoteProxySource> trial;
    try {
        trial = std::make_unique<RemoteProxySource>(config, key(), ca_folder_, PinStorage::memory);
        trial->configure();
    } catch (const std::exception& error) {
        return failure(error.what());
    }
    if (!trial->healthcheck())
        return failure(trial->last_error().value_or(""));
    return {.success = true, .message = "Remote Proxy erreichbar."};
}

} // namespace tavrinox::remote_proxy
