#include "services/data_sources/romexis/rmi/source.h"

#include <utility>

#include <fmt/format.h>

#include "core/const.h"
#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"
#include "platform/threads/thread_name.h"
#include "services/data_sources/romexis/icon.h"
#include "services/data_sources/romexis/records.h"
#include "services/data_sources/romexis/rmi/provisioning.h"

namespace tavrinox::romexis {
namespace {

constexpr std::string_view starting_text = "Kestrova wird gestartet...";

bool is_alive(const Json& data, const Json& config)
{
    if (is_empty(data))
        return false;
    if (!data.is_object())
        throw RuntimeError("Kestrova: unerwartete Antwort auf health: "
                           + mask_secrets(text::dump_json(data), secret_values(config)));
    return text::truthy(text::field(data, "alive"));
}

// A file that the bridge sends: its bytes in standard Base64, its MIME type and its format word.
struct BridgeFile {
    os::Blob bytes;
    std::string mime;
    std::string format;
};

BridgeFile bridge_file(KestrovaClient::File reply)
{
    const Json& payload = reply.payload;
    if (!is_empty(payload) && !payload.is_object())
        throw RuntimeError("Kestrova: unerwartete Antwort auf eine Bildanfrage");
    return {.bytes = std::move(reply.bytes),
            .mime = text::text_or(text::field(payload, "mime")),
            .format = text::lower(text::text_or(text::field(payload, "format")))};
}

std::string extension_for_mime(std::string_view mime)
{
    if (mime == "image/jpeg")
        return "jpg";
    if (mime == "image/png")
        return "png";
    if (mime == "application/dicom")
        return "dcm";
    if (mime == "image/tiff")
        return "tif";
    return "bin";
}

Json object_or_empty(const Json& value)
{
    return value.is_object() ? value : Json::object();
}

} // namespace

RomexisRmiSource::RomexisRmiSource(Json config, std::string key, KestrovaClient::ProgramProvider provide_program)
    : RomexisArchiveSource("romexis_rmi", "Romexis RMI", std::move(config), std::move(key))
    , provide_program_(std::move(provide_program))
    , bridge_(std::make_shared<const std::shared_ptr<KestrovaClient>>(
          std::make_shared<KestrovaClient>(this->config(), timeout_setting(this->config()), provide_program_)))
{
}

RomexisRmiSource::~RomexisRmiSource()
{
    initializing_ = false;
    bridge()->close();
    if (initialize_thread_.joinable())
        initialize_thread_.join();
}

KestrovaClient::ProgramProvider RomexisRmiSource::default_program_provider()
{
    return [](const Json& config) { return provide_bridge_program(config, bridge_folder()); };
}

int RomexisRmiSource::timeout_setting(const Json& config)
{
    const int timeout = setting_nonzero_int(config, "TIMEOUT", 20);
    // A negative time-out means the default as well.
    return timeout > 0 ? timeout : 20;
}

void RomexisRmiSource::configure()
{
    const Json settings = config();
    const auto previous = bridge_.exchange(std::make_shared<const std::shared_ptr<KestrovaClient>>(
        std::make_shared<KestrovaClient>(settings, timeout_setting(settings), provide_program_)));
    (*previous)->close();
}

void RomexisRmiSource::initialize()
{
    if (!setting_flag(config(), "ASYNC_INITIALIZE", true)) {
        healthcheck();
        return;
    }
    const std::lock_guard lock{initialize_mutex_};
    if (initialize_running_)
        return;
    if (initialize_thread_.joinable())
        initialize_thread_.join();
    initializing_ = true;
    mark_unavailable(std::string{starting_text});
    initialize_running_ = true;
    initialize_thread_ = std::thread([this] {
        name_this_thread(key() + "-initialize");
        healthcheck();
        initializing_ = false;
        initialize_running_ = false;
    });
}

bool RomexisRmiSource::healthcheck()
{
    try {
        if (is_alive(bridge()->request("health"), config())) {
            mark_available();
            return true;
        }
        mark_unavailable("Kestrova nicht bereit");
    } catch (const std::exception& error) {
        mark_unavailable(error.what());
        logging::warning("Healthcheck Romexis RMI fehlgeschlagen: {}", error.what());
    }
    return false;
}

void RomexisRmiSource::reconnect()
{
    if (initializing_)
        return;
    bridge()->stop();
    healthcheck();
}

void RomexisRmiSource::shutdown()
{
    initializing_ = false;
    bridge()->close();
    mark_unavailable(last_error());
}

Json RomexisRmiSource::get_status() const
{
    Json status = BaseDataSource::get_status();
    status["initializing"] = is_initializing();
    status["error"] = last_error_json();
    status["bridge_running"] = bridge()->is_running();
    return status;
}

std::vector<Json> RomexisRmiSource::list_patients(const std::string& query, int limit)
{
    std::vector<Json> rows;
    for (const Json& person : object_list(bridge()->request("patients", {query}), "Patientenliste"))
        rows.push_back(person_to_row(Access::bridge, key(), person));
    return first_rows(std::move(rows), limit);
}

std::optional<Json> RomexisRmiSource::get_patient_details(const std::string& patient_id)
{
    const std::string local_id = parse_global_id(patient_id);
    const auto bridge = this->bridge();
    const Json person = bridge->request("patient", {local_id});
    if (is_empty(person) || !person.is_object() || is_empty(text::field(person, "personId")))
        return std::nullopt;
    // The bridge's replies carry no request number, so one that is about somebody else is refused here.
    if (text::to_text(text::field(person, "personId")) != local_id)
        throw RuntimeError("Die Romexis-Brücke hat mit einem anderen Patienten geantwortet");
    std::vector<Json> recordings;
    for (const Json& image : object_list(bridge->request("images", {local_id}), "Bildliste"))
        recordings.push_back(image_to_recording(Access::bridge, key(), image));
    remember_recordings(local_id, recordings);
    return person_to_details(Access::bridge, key(), person, Json::array(), Json::object(), std::move(recordings));
}

std::pair<std::string, std::string> RomexisRmiSource::split_path(const std::string& path) const
{
    return split_virtual_path(parse_image_ref(path), {"thumbnail", "fullimage"});
}

bool RomexisRmiSource::can_handle_path(const std::string& path) const
{
    const std::string local = parse_image_ref(path);
    return local.starts_with("thumbnail:") || local.starts_with("fullimage:");
}

ImageResult RomexisRmiSource::get_thumbnail_stream(const std::string& path)
{
    const std::string local = parse_image_ref(path);
    const std::string id = split_path(local).second;
    BridgeFile file = bridge_file(bridge()->request_file("thumbnail", {id}, DATA_SOURCE_THUMBNAIL_MAX_BYTES));
    if (file.bytes.empty())
        throw NotFoundError(local);
    ImageResult result = stream_result(std::move(file.bytes), file.mime.empty() ? "image/jpeg" : file.mime, "");
    result.cache_key = thumbnail_key(local);
    result.cacheable = !result.cache_key.empty();
    return result;
}

ImageResult RomexisRmiSource::get_image_stream(const std::string& path, const RequestedFormat& /*format*/)
{
    const auto [kind, id] = split_path(path);
    const bool preview = kind == "thumbnail";
    const std::uint64_t max_size = preview ? DATA_SOURCE_THUMBNAIL_MAX_BYTES : DATA_SOURCE_FILE_MAX_BYTES;
    BridgeFile file = bridge_file(bridge()->request_file(preview ? "thumbnail" : "imagebytes", {id}, max_size));
    if (file.bytes.empty())
        throw NotFoundError(path);
    std::string mime = file.mime.empty() ? "application/octet-stream" : file.mime;
    const std::string name_id = file_name_part(id);
    std::string filename;
    if (preview)
        filename = fmt::format("romexis_{}_thumb.jpg", name_id);
    else
        filename = fmt::format("romexis_{}.{}", name_id,
                               file.format.empty() ? extension_for_mime(mime) : file_name_part(file.format));
    ImageResult result = stream_result(std::move(file.bytes), std::move(mime), std::move(filename));
    result.cacheable = preview;
    return result;
}

Json RomexisRmiSource::get_metadata(const std::string& path)
{
    const std::string id = split_path(path).second;
    const Json data = bridge()->request("imageinfo", {id});
    if (!is_empty(data) && !data.is_object())
        throw RuntimeError("Kestrova: unerwartete Antwort auf imageinfo");
    const Json info = object_or_empty(text::value_or(text::field(data, "imageInfo"), Json::object()));
    const Json details = object_or_empty(text::value_or(text::field(data, "details"), Json::object()));
    Json attributes = text::value_or(text::field(data, "attributes"), Json::array());
    if (!attributes.is_array())
        attributes = Json::array();

    Json by_type = Json::object();
    for (const Json& attribute : attributes)
        by_type[text::to_text(text::field(attribute, "type"))] = attribute;

    const auto whole = [](const Json& value, long long fallback) {
        return is_empty(value) ? fallback
                               : static_cast<long long>(reading_data([&] { return text::to_integer(value); }));
    };
    const Json pixel_size = text::field(info, "pixelSize");
    const RasterFacts facts{
        .format = text::value_or(first_present(info, {"imageFormat", "format"}), "romexis"),
        .rows = whole(text::value_or(first_present(details, {"height"}), first_present(info, {"height"})), 0),
        .cols = whole(text::value_or(first_present(details, {"width"}), first_present(info, {"width"})), 0),
        .frames = 1,
        .bit_depth = whole(text::field(info, "bitDepth"), 8),
        .pixel_size = is_empty(pixel_size) ? 0.0 : reading_data([&] { return text::to_float(pixel_size); }),
    };
    Json metadata = raster_metadata(key(), id, facts);
    metadata["patientInfo"] = {
        {"date", format_date(text::field(info, "imageDate"))},
        {"time", format_time(text::field(info, "imageTime"))},
        {"modality", text::value_or(text::field(details, "modality"), "Romexis")},
        {"manufacturer", "Planmeca"},
        {"model", "Romexis"},
    };
    metadata["romexis"] = {
        {"imageInfo", info}, {"details", details}, {"attributes", attributes}, {"attrByType", by_type}};
    add_teeth(metadata, info);
    return metadata;
}

Json RomexisRmiSource::store_image_for_patient(const std::string& /*patient_id*/, const UploadedImage& /*image*/,
                                               const Json& /*metadata*/)
{
    return {{"status", "error"},
            {"source", key()},
            {"error", "not_supported"},
            {"message", "Romexis RMI Schreibzugriff ist in dieser Datenquelle noch nicht implementiert."}};
}

SettingsSchema RomexisRmiSource::get_settings_schema() const
{
    const auto text_field = [](std::string field_key, std::string label, Json default_value) {
        return SettingsField{.key = std::move(field_key),
                             .label = std::move(label),
                             .type = FieldType::text,
                             .default_value = std::move(default_value)};
    };
    const Json none = Json::object();
    const auto built_default = [](const std::string& value) { return value.empty() ? Json() : Json(value); };
    return {
        .title = "Romexis RMI",
        .icon = "fa-solid fa-tooth",
        .image_icon = std::string{ICON},
        .fields = {
            settings_fields::enabled(),
            settings_fields::label("Romexis RMI"),
            text_field("JAVA_BIN", "Java Runtime", R"(c:\Program Files\Planmeca\Romexis\tools\jre_x64\bin\java.exe)"),
            text_field("RMI_HOST", "RMI Host", "localhost"),
            {.key = "RMI_PORT", .label = "RMI Port", .type = FieldType::number, .default_value = 1099},
            text_field("KEYVAULT", "Client KeyVault", R"(C:\ProgramData\Planmeca\Romexis\Client\keyvault_client.p12)"),
            {.key = "KEYVAULT_PASSWORD", .label = "Client KeyVault Passwort", .type = FieldType::password},
            text_field("SECRET_FILE", "One-Time-Secret Datei",
                       R"(C:\ProgramData\Planmeca\Romexis\sconfig\one_time_secret.txt)"),
            {.key = "TIMEOUT", .label = "Timeout Sekunden", .type = FieldType::number, .default_value = 20},
            // Where the bridge program comes from when it is not on this machine yet; a new entry needs them.
            text_field("KESTROVA_REPO_URL", "Kestrova Release-Liste (URL)", built_default(kestrova_repo_url(none))),
            text_field("KESTROVA_SHA256", "Kestrova SHA-256", built_default(kestrova_sha256(none))),
            {.key = "GITEA_TOKEN", .label = "Kestrova Zugangstoken", .type = FieldType::password},
        }};
}

ValidationResult RomexisRmiSource::validate_settings(const Json& config) const
{
    ValidationResult result;
    if (is_empty(setting(config, "JAVA_BIN")))
        result.warnings.emplace_back("Java Runtime ist leer, Standardpfad wird verwendet.");
    if (is_empty(setting(config, "KEYVAULT")))
        result.warnings.emplace_back("Client KeyVault ist leer, Standardpfad wird verwendet.");
    if (is_empty(setting(config, "KEYVAULT_PASSWORD")))
        result.warnings.emplace_back("Client KeyVault Passwort ist leer, die Bridge wird ohne Passwort gestartet.");
    if (is_empty(setting(config, "SECRET_FILE")))
        result.warnings.emplace_back("One-Time-Secret Datei ist leer, Standardpfad wird verwendet.");
    return result;
}

ConnectionTestResult RomexisRmiSource::test_settings(const Json& config)
{
    const int timeout = timeout_setting(config);
    return run_connection_test(validate_settings(config), [&] {
        KestrovaClient client{config, timeout, provide_program_};
        const Json data = client.request("health");
        const bool alive = !is_empty(data) && data.is_object() && text::truthy(text::field(data, "alive"));
        client.stop();
        if (alive)
            return ConnectionTestResult{
                .success = true, .message = "Romexis RMI Verbindung erfolgreich.", .details = data};
        return ConnectionTestResult{.message = "Romexis RMI Verbindung fehlgeschlagen.",
                                    .errors = {"Bridge meldet nicht alive."},
                                    .details = data};
    });
}

} // namespace tavrinox::romexis
