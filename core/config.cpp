#include "core/config.h"

#include <climits>

#include <fmt/format.h>

#include "platform/crypto/random.h"
#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "platform/os/file.h"
#include "platform/os/files.h"
#include "platform/text/dates.h"
#include "platform/text/encoding.h"

namespace tavrinox {
namespace {

// The defaults that both the new file and the readers of an entry that is missing use.
constexpr bool default_ssl_enabled = true;
constexpr int default_smtp_port = 587;
constexpr bool default_starttls = true;
constexpr int default_log_max_bytes = 10485760;
constexpr int default_log_backup_count = 5;

Json read_document(const os::Path& path)
{
    return text::parse_json(os::read_file(path));
}

std::optional<Json> try_read_document(const os::Path& path)
{
    try {
        return std::optional<Json>(std::in_place, read_document(path));
    } catch (const RuntimeError&) {
        return std::nullopt;
    }
}

void write_document(const os::Path& path, const Json& document, int indent = 4,
                    text::NonAscii non_ascii = text::NonAscii::keep)
{
    os::write_file_atomically(path, text::dump_json(document, indent, non_ascii), os::Access::owner_only);
}

void require_object(const Json& value, const os::Path& path, std::string_view what = "Der Inhalt")
{
    if (!value.is_object())
        throw ValueError(fmt::format("{}: {} ist kein JSON-Objekt.", os::utf8_of(path), what));
}

bool lacks_a_default(const Json& defaults, const Json& loaded)
{
    if (!defaults.is_object() || !loaded.is_object())
        return false;
    for (const auto& [key, value] : defaults.items()) {
        if (!loaded.contains(key) || lacks_a_default(value, loaded[key]))
            return true;
    }
    return false;
}

os::Path config_file_in_use(const Paths& paths)
{
    const os::Path local_path = paths.PROJECT_ROOT / "config.json";
    return !os::path_exists(local_path) && os::path_exists(paths.CONFIG_FILE) ? paths.CONFIG_FILE : local_path;
}

// `section`.`key`, a whole number from 1 to `maximum`, or `fallback` when it is absent.
int whole_setting(const Config& config, const std::string& section, std::string_view key, int fallback, int maximum)
{
    const Json value = text::field_or(config.section(section), key, fallback);
    const auto number = text::try_integer(value);
    if (!number || *number < 1 || *number > maximum) {
        throw ValueError(fmt::format("{}.{} muss eine ganze Zahl von 1 bis {} sein, nicht {}.", section, key, maximum,
                                     text::dump_json(value)));
    }
    return static_cast<int>(*number);
}

std::int64_t smtp_port(const Json& mail)
{
    const Json& port = text::field(mail, "SMTP_PORT");
    if (port.is_null())
        return default_smtp_port;
    const auto number = text::try_integer(port);
    if (!number || port.is_boolean())
        throw ValueError("Ungültiger SMTP-Port: " + text::to_text(port));
    return *number;
}

net::SmtpSecurity smtp_security(const Json& mail)
{
    if (text::truthy(text::field(mail, "SSL")))
        return net::SmtpSecurity::implicit_tls;
    if (text::truthy(text::field_or(mail, "STARTTLS", default_starttls)))
        return net::SmtpSecurity::starttls;
    return net::SmtpSecurity::none;
}

} // namespace

const Json& Config::section(const std::string& name) const
{
    static const Json empty = Json::object();
    return data.contains(name) ? data[name] : empty;
}

std::string Config::secret_key() const
{
    return text::text_or(text::field(text::field(data, "APP"), "SECRET_KEY"));
}

std::string Config::secret(std::string_view name) const
{
    return text::text_or(text::field(secrets, name));
}

std::string Config::mail_password() const
{
    return secret("MAIL_PASSWORD");
}

SslSettings Config::ssl() const
{
    const Json& settings = section("SSL");
    const auto file = [&](std::string_view key, const os::Path& fallback) {
        return os::path_from_utf8(text::text_or(text::field(settings, key), os::utf8_of(fallback)));
    };
    return {
        .enabled = text::truthy(text::field_or(settings, "ENABLED", default_ssl_enabled)),
        .certfile = file("CERTFILE", paths().DEFAULT_CERTFILE),
        .keyfile = file("KEYFILE", paths().DEFAULT_KEYFILE),
        .cacertfile = file("CACERTFILE", paths().DEFAULT_CA_CERTFILE),
        .cakeyfile = file("CAKEYFILE", paths().DEFAULT_CA_KEYFILE),
        .client_cert_required = text::truthy(text::field(settings, "CLIENT_CERT_REQUIRED")),
    };
}

ServerSettings Config::server() const
{
    const bool names_decoding_memory = section("SERVER").contains("DECODING_MEMORY_MB");
    return {.port = whole_setting(*this, "SERVER", "PORT", DEFAULT_SERVER_PORT, 65535),
            .threads = whole_setting(*this, "SERVER", "THREADS", DEFAULT_SERVER_THREADS, INT_MAX),
            .decoding_memory_mb =
                names_decoding_memory ? whole_setting(*this, "SERVER", "DECODING_MEMORY_MB", 0, INT_MAX) : 0,
            .thumbnail_cache_mb = whole_setting(*this, "SERVER", "THUMBNAIL_CACHE_MB",
                                                static_cast<int>(DATA_SOURCE_THUMBNAIL_CACHE_MAX_MB), INT_MAX)};
}

bool Config::voice_enabled() const
{
    return text::truthy(text::field(section("VOICE"), "ENABLED"));
}

bool Config::mail_enabled() const
{
    return text::truthy(text::field(section("MAIL"), "ENABLED"));
}

int Config::voice_port() const
{
    return whole_setting(*this, "VOICE", "PORT", DEFAULT_VOSK_WEBSOCKET_PORT, 65535);
}

MailSettings Config::mail() const
{
    const Json& settings = section("MAIL");
    // A new file names the sender as default_config() does; a section without the name gives the program's.
    const bool names_sender = settings.contains("DEFAULT_SENDER_NAME");
    return {
        .host = text::text_or(text::field(settings, "SMTP_HOST")),
        .port = smtp_port(settings),
        .security = smtp_security(settings),
        .username = text::text_or(text::field(settings, "USERNAME")),
        .sender = text::text_or(text::field(settings, "DEFAULT_SENDER")),
        .sender_name =
            names_sender ? text::text_or(text::field(settings, "DEFAULT_SENDER_NAME")) : std::string{PROGRAMNAME},
    };
}

LoggingSettings Config::logging() const
{
    const Json& settings = section("LOGGING");
    const auto number = [&](std::string_view key, int fallback) {
        return text::try_integer(text::field(settings, key)).value_or(fallback);
    };
    return {.level = logging::parse_level(text::text_or(text::field(settings, "LEVEL"))),
            .max_bytes = number("MAX_BYTES", default_log_max_bytes),
            .backup_count = number("BACKUP_COUNT", default_log_backup_count)};
}

Json Config::info() const
{
    const Json& stored = section("INFO");
    Json answer = Json::object();
    for (const auto& [key, fallback] : info_fields)
        answer[key] = text::field_or(stored, key, fallback);
    return answer;
}

Json default_config()
{
    return {
        {"DATA_SOURCES", Json::object()},
        {"MAIL",
         {{"ENABLED", false},
          {"SMTP_HOST", ""},
          {"SMTP_PORT", default_smtp_port},
          {"STARTTLS", default_starttls},
          {"SSL", false},
          {"USERNAME", ""},
          {"PASSWORD", ""},
          {"DEFAULT_SENDER", ""},
          {"DEFAULT_SENDER_NAME", "Tavrinox 4 Web"}}},
        {"APP", {{"DEBUG", false}}},
        {"SERVER", {{"PORT", DEFAULT_SERVER_PORT}, {"THREADS", DEFAULT_SERVER_THREADS}}},
        {"SSL", {{"ENABLED", default_ssl_enabled}}},
        {"VOICE", {{"ENABLED", false}, {"PORT", DEFAULT_VOSK_WEBSOCKET_PORT}}},
        {"LOGGING",
         {{"LEVEL", "INFO"}, {"MAX_BYTES", default_log_max_bytes}, {"BACKUP_COUNT", default_log_backup_count}}},
        {"INFO", {{"PRAXIS", default_practice_name}}},
    };
}

Json deep_merge(const Json& defaults, const Json& loaded)
{
    if (!defaults.is_object() || !loaded.is_object())
        return loaded;
    Json merged = defaults;
    for (const auto& [key, value] : loaded.items())
        merged[key] = deep_merge(text::field(defaults, key), value);
    return merged;
}

ConfigStore::ConfigStore(const Paths& paths, Completion completion)
    : json_path_(config_file_in_use(paths))
    , secrets_path_(paths.SECRETS_FILE)
    , log_path_(paths.LOG_DIR / "Service.log")
{
    // A save cut short by a kill leaves its temporary file beside the file it was replacing.
    os::remove_abandoned_temporaries_of(json_path_);
    os::remove_abandoned_temporaries_of(secrets_path_);
    Json secrets = try_read_document(secrets_path_).value_or(Json::object());
    require_object(secrets, secrets_path_);
    Json data = load_config();
    move_mail_password(data, secrets);
    publish({std::move(data), std::move(secrets)});
    if (completion == Completion::at_once)
        complete_files();
}

void ConfigStore::complete_files()
{
    const std::scoped_lock lock(save_mutex_);
    const std::shared_ptr<const Config> config = current();
    if (moves_mail_password_) {
        // The secret is stored in its new place before it leaves the old one.
        write_document(secrets_path_, config->secrets);
        write_document(json_path_, config->data, 2, text::NonAscii::escape);
        moves_mail_password_ = lacks_defaults_ = false;
        logging::info("Das Mail-Passwort wurde aus {} nach {} verschoben.", os::utf8_of(json_path_),
                      os::utf8_of(secrets_path_));
    }
    if (std::exchange(lacks_defaults_, false))
        write_document(json_path_, config->data, 2, text::NonAscii::escape);
}

void ConfigStore::move_mail_password(Json& data, Json& secrets)
{
    Json& mail = data["MAIL"];
    if (!mail.is_object() || !mail.contains("PASSWORD") || !text::truthy(mail["PASSWORD"]) || load_error_)
        return;
    if (!text::text_or(text::field(secrets, "MAIL_PASSWORD")).empty())
        return;
    secrets["MAIL_PASSWORD"] = text::to_text(mail["PASSWORD"]);
    mail["PASSWORD"] = "";
    moves_mail_password_ = true;
}

Json ConfigStore::load_config()
{
    Json loaded = Json::object();
    try {
        if (os::path_exists(json_path_))
            loaded = read_document(json_path_);
    } catch (const RuntimeError& error) {
        load_error_ = error.what();
    }
    require_object(loaded, json_path_);

    Json merged = deep_merge(default_config(), loaded);
    require_object(merged["APP"], json_path_, "APP");
    require_object(merged["LOGGING"], json_path_, "LOGGING");

    const bool lacks_secret_key = !text::truthy(text::field(merged["APP"], "SECRET_KEY"));
    if (lacks_secret_key)
        merged["APP"]["SECRET_KEY"] = text::to_hex(crypto::random_bytes(32));
    lacks_defaults_ = !load_error_ && (lacks_secret_key || lacks_a_default(default_config(), loaded));
    return merged;
}

std::shared_ptr<const Config> ConfigStore::current() const
{
    return snapshot_.get();
}

void ConfigStore::set_runtime_entry(const std::string& name, Json value)
{
    const std::scoped_lock lock(save_mutex_);
    Config config = *current();
    config.runtime[name] = std::move(value);
    publish(std::move(config));
}

void ConfigStore::publish(Config config)
{
    snapshot_.publish(std::move(config));
}

void ConfigStore::init_logging() const
{
    const LoggingSettings settings = current()->logging();
    logging::set_level(settings.level);
    logging::open_file(log_path_, settings.max_bytes, settings.backup_count);
    logging::info("--- Orvanis 4 Web wird gestartet ---");
    logging::info("Konfiguration: {}", os::utf8_of(json_path_));
    if (load_error_)
        logging::error("{} konnte nicht gelesen werden, es gelten die Standardwerte: {}", os::utf8_of(json_path_),
                       *load_error_);
}

void ConfigStore::Save::write_config(const Json& document)
{
    Config config = *store_.current();
    config.data.update(document);
    write_file(document);
    store_.publish(std::move(config));
}

void ConfigStore::Save::write_section(const std::string& name, const Json& section)
{
    Config config = *store_.current();
    config.data[name] = section;
    Json document = stored_config();
    document[name] = section;
    write_file(document);
    store_.publish(std::move(config));
}

Json ConfigStore::Save::stored_config() const
{
    const auto document = try_read_document(store_.json_path_);
    return document && document->is_object() ? *document : store_.current()->data;
}

void ConfigStore::Save::write_file(const Json& document) const
{
    // What a file with a typing error holds may be the only record of the archives' settings.
    const os::Path& path = store_.json_path_;
    if (os::path_exists(path) && !try_read_document(path).value_or(nullptr).is_object()) {
        const os::Path copy = os::Path(path) += text::format_datetime(text::local_now(), ".defekt-%Y%m%d-%H%M%S");
        os::write_file_atomically(copy, os::read_file(path), os::Access::owner_only);
        logging::warning("Die unlesbare Konfiguration wurde gesichert: {}", os::utf8_of(copy));
    }
    write_document(path, document);
}

Json ConfigStore::Save::load_secrets()
{
    const os::Path& path = store_.secrets_path_;
    Json secrets = Json::object();
    try {
        if (os::path_exists(path))
            secrets = read_document(path);
    } catch (const RuntimeError& error) {
        throw RuntimeError(fmt::format("{} konnte nicht gelesen werden: {}", os::utf8_of(path), error.what()));
    }
    require_object(secrets, path);
    Config config = *store_.current();
    config.secrets = secrets;
    store_.publish(std::move(config));
    return secrets;
}

void ConfigStore::Save::write_secret(const std::string& name, const std::string& value)
{
    Json secrets = load_secrets();
    secrets[name] = value;
    write_document(store_.secrets_path_, secrets);
    Config config = *store_.current();
    config.secrets = std::move(secrets);
    store_.publish(std::move(config));
}

} // namespace tavrinox
