#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/json.h"

// Reading a DATA_SOURCES entry, and the records of the form that edits it.
// In a key, a dot descends into a section: "DATABASE.SERVER".

namespace tavrinox {

// Null when the setting is missing.
const Json& setting(const Json& config, std::string_view key);

// The setting as text; `fallback` when it is missing, null or empty.
std::string setting_text(const Json& config, std::string_view key, std::string_view fallback = {});

// The setting's truth value; `fallback` only when it is missing.
bool setting_flag(const Json& config, std::string_view key, bool fallback = false);

// The setting as a whole number; `fallback` when it is missing, null or the empty text, which is
// what the form stores for a blank field. Throws ValueError for anything else that is no number.
int setting_int(const Json& config, std::string_view key, int fallback);

// As setting_int(), but zero and every other value that is not true (false, an empty list) mean `fallback`
// as well, because the form stores a blank number as "0" too.
int setting_nonzero_int(const Json& config, std::string_view key, int fallback);

// What a log or an answer shows in place of a secret.
inline constexpr std::string_view SECRET_MASK = "********";

// Whether a setting of this name holds a secret: PWD, PASSWORD, KEYVAULT_PASSWORD, API_KEY, GITEA_TOKEN or
// BRIDGE_GITEA_TOKEN, in any section.
bool is_secret_setting(std::string_view key);

// The texts of the non-empty values under secret keys, at any depth of a source's settings, and the credentials
// ("user:password", and the password alone) of every address that holds some.
std::vector<std::string> secret_values(const Json& config);

// `text` with each secret replaced by SECRET_MASK, the longer secrets first so that one that contains another is
// masked whole. A secret of four characters or more is masked wherever it stands; a shorter one only where it stands
// as a word of its own, with no letter right before or after it, since masking it inside other words would show
// where its letters fall. Every text that a peer sent passes here before it is logged or answered.
std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets);
// The same for every text in a peer's JSON answer.
Json mask_secrets_in(Json value, const std::vector<std::string>& secrets);

// The warning for an address over which credentials and patient data would cross the network in clear: plain http
// to any host but this machine's loopback. Nothing for any other address.
std::optional<std::string> unencrypted_connection_warning(std::string_view url);

enum class FieldType { boolean, number, path, text, password, select };

struct SettingsOption {
    std::string value;
    std::string label;
};

struct SettingsField {
    std::string key{};
    std::string label{};
    FieldType type = FieldType::text;
    std::vector<SettingsOption> options{};
    Json default_value = nullptr; // Null: the field has no default.
    bool required = false;
    std::string help{};
};

// The fields that several forms share.
namespace settings_fields {

SettingsField enabled();
SettingsField match_by_patient_id();
SettingsField write_enabled();
SettingsField write_priority();
SettingsField label(std::string default_name);

} // namespace settings_fields

inline constexpr int DEFAULT_WRITE_PRIORITY = 100;

struct SettingsSchema {
    std::string title{};
    std::string icon = "fa-solid fa-database"; // Classes of a font icon.
    std::string image_icon{}; // A Windows icon file in Base64; may be empty.
    std::vector<SettingsField> fields{};
};

struct ValidationResult {
    std::vector<std::string> errors{};
    std::vector<std::string> warnings{};

    bool valid() const { return errors.empty(); }
};

struct ConnectionTestResult {
    bool success = false;
    std::string message{};
    std::vector<std::string> errors{};
    std::vector<std::string> warnings{};
    Json details = nullptr; // What the test found; null is left out of the JSON form.
};

// Runs `read`, the part of a connection test that reads what the searches read, once the archive was reached. Its
// error is thrown again as RuntimeError "Verbunden, aber kann nicht lesen: <reason>".
void test_reading(const std::function<void()>& read);

// The frame of a connection test. Invalid settings fail with "Validierung fehlgeschlagen." and
// `attempt` is not run; an exception from it becomes a failure with the exception's text.
// The result always carries the validation's warnings.
ConnectionTestResult run_connection_test(const ValidationResult& validation,
                                         const std::function<ConnectionTestResult()>& attempt);

void to_json(Json& json, const SettingsField& field);
void to_json(Json& json, const SettingsSchema& schema);
void to_json(Json& json, const ValidationResult& result);
void to_json(Json& json, const ConnectionTestResult& result);

} // namespace tavrinox
