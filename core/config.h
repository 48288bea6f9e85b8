// The settings of config.json and the secrets of secrets.json.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/const.h"
#include "platform/logging/logging.h"
#include "platform/net/smtp.h"
#include "platform/os/file.h"
#include "platform/text/json.h"
#include "platform/threads/snapshot.h"

namespace tavrinox {

// The `SSL` section with its defaults filled in.
struct SslSettings {
    bool enabled = true;
    os::Path certfile;
    os::Path keyfile;
    os::Path cacertfile;
    os::Path cakeyfile;
    bool client_cert_required = false;
};

// The `SERVER` section with its defaults filled in.
struct ServerSettings {
    int port = DEFAULT_SERVER_PORT;
    int threads = DEFAULT_SERVER_THREADS;
    // `DECODING_MEMORY_MB`: the decoding budget in MiB; 0 where it is absent, for the machine's default.
    int decoding_memory_mb = 0;
    // `THUMBNAIL_CACHE_MB`: how much the cached thumbnails take together, in MiB.
    int thumbnail_cache_mb = static_cast<int>(DATA_SOURCE_THUMBNAIL_CACHE_MAX_MB);
};

// The `MAIL` section with its defaults filled in. The password is a secret: see Config::mail_password().
struct MailSettings {
    std::string host;
    std::int64_t port = 0;
    net::SmtpSecurity security = net::SmtpSecurity::starttls;
    std::string username;
    std::string sender;
    // Only a missing name takes the program's: an empty one leaves the sender without a name.
    std::string sender_name;
};

// The `LOGGING` section with its defaults filled in.
struct LoggingSettings {
    logging::Level level = logging::Level::info;
    std::int64_t max_bytes = 0;
    std::int64_t backup_count = 0;
};

// A key of the `INFO` section, the practice's own details, and the value that it has when it is absent.
struct InfoField {
    const char* key;
    const char* fallback;
};

inline constexpr const char* default_practice_name = "Zahnarztpraxis";

// In the order in which the practice's details are stored and answered.
inline constexpr InfoField info_fields[] = {
    {"PRAXIS", default_practice_name},
    {"ZUSATZ", ""},
    {"STRASSE", ""},
    {"PLZ", ""},
    {"STADT", ""},
    {"LAND", ""},
    {"TELEFON", ""},
    {"FAX", ""},
    {"EMAIL", ""},
    {"WEB", ""},
    {"LOGO_BASE64", ""},
};

// The running configuration at one moment.
struct Config {
    Json data;
    Json secrets;
    // Entries that the program sets while it runs, such as CURRENT_VERSION. They never reach the file.
    Json runtime = Json::object();

    // `APP`, `SERVER`, `SSL`, `VOICE`, `LOGGING`, `DATA_SOURCES`, `MAIL` or `INFO`, as the file has it: it need not
    // be an object. An empty object when it is absent.
    const Json& section(const std::string& name) const;

    std::string secret_key() const;
    // An entry of the secrets file as text; empty when it is absent or empty.
    std::string secret(std::string_view name) const;
    std::string mail_password() const;
    SslSettings ssl() const;
    // Throws ValueError, naming the key and its value, for a port that is no whole number from 1 to 65535 or a
    // count of threads, of decoding memory or of thumbnail memory below 1.
    ServerSettings server() const;
    bool voice_enabled() const;
    bool mail_enabled() const;
    // Throws ValueError, naming the value, for an `SMTP_PORT` that is no whole number.
    MailSettings mail() const;
    // A level that is no level's name gives Level::info, and a size or count that is no whole number its default.
    LoggingSettings logging() const;
    // Every key of `info_fields`, in that order: the stored value, even a null, or the key's fallback.
    Json info() const;
    // `VOICE`.`PORT`. A port that is no whole number from 1 to 65535 throws ValueError, naming it, rather than
    // being replaced by the default port, which could belong to another program.
    int voice_port() const;
};

Json default_config();

// `loaded` wins wherever the two are not both objects.
Json deep_merge(const Json& defaults, const Json& loaded);

// Owns the two files. Thread-safe: readers get immutable snapshots and never wait for a save.
class ConfigStore {
public:
    // One save from its first check to its last effect. Other saves wait until it is destroyed.
    // Each write replaces its file atomically and only then changes the running configuration.
    class Save {
    public:
        // `document` becomes the whole file; its sections replace the running ones of the same names.
        void write_config(const Json& document);

        // Replaces one section, in the file and in the running configuration, and keeps the rest of the file.
        void write_section(const std::string& name, const Json& section);

        // The configuration file as it is now; the running configuration when it is missing or unreadable.
        Json stored_config() const;

        // The secrets file as it is now, which becomes the running one; empty when there is none.
        // Throws, naming the file, when it exists but cannot be read or parsed.
        Json load_secrets();

        // Sets one entry and keeps the others. Throws as `load_secrets` does.
        void write_secret(const std::string& name, const std::string& value);

    private:
        friend class ConfigStore;
        explicit Save(ConfigStore& store)
            : store_(store)
            , lock_(store.save_mutex_)
        {
        }

        void write_file(const Json& document) const;

        ConfigStore& store_;
        std::unique_lock<std::mutex> lock_;
    };

    // When the files are completed: by the constructor, or by complete_files(), which a start calls only once it
    // is sure to serve.
    enum class Completion { at_once, on_request };

    // Uses the config.json beside the program, else the one in the data directory, else creates the former. Missing
    // defaults and a missing secret key are added to it. A file that cannot be parsed is left alone, and the
    // defaults apply. Throws when a file holds the wrong kind of value or cannot be written.
    explicit ConfigStore(const Paths& paths, Completion completion = Completion::at_once);

    // Writes what the constructor has only added in memory: the missing defaults and secret key, and a mail password
    // moved from the configuration to the secrets, which it logs. Does nothing when nothing is missing. Throws when
    // a file cannot be written.
    void complete_files();

    std::shared_ptr<const Config> current() const;
    void set_runtime_entry(const std::string& name, Json value);
    [[nodiscard]] Save begin_save() { return Save(*this); }

    const os::Path& json_path() const { return json_path_; }
    const os::Path& secrets_path() const { return secrets_path_; }

    // Opens the service log, and reports there a configuration file that could not be used.
    void init_logging() const;

private:
    Json load_config();
    // A mail password found in the configuration goes to the secrets, unless they hold one.
    void move_mail_password(Json& data, Json& secrets);
    void publish(Config config);

    os::Path json_path_;
    os::Path secrets_path_;
    os::Path log_path_;
    std::optional<std::string> load_error_;
    // What complete_files() has to write.
    bool lacks_defaults_ = false;
    bool moves_mail_password_ = false;

    std::mutex save_mutex_;
    Snapshot<Config> snapshot_;
};

} // namespace tavrinox
