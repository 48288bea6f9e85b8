#include "services/data_sources/source/settings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/net/http_client.h"
#include "platform/text/enum_words.h"
#include "platform/text/strings.h"

namespace tavrinox {

namespace {

// The section that holds a setting, and the setting's name within it.
std::pair<const Json*, std::string_view> locate(const Json& config, std::string_view key)
{
    const Json* section = &config;
    for (auto dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.')) {
        section = &text::field(*section, key.substr(0, dot));
        key.remove_prefix(dot + 1);
    }
    return {section, key};
}

bool is_blank(const Json& value)
{
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

constexpr text::EnumWord<FieldType> type_names[] = {
    {FieldType::text, "text"}, {FieldType::boolean, "bool"},      {FieldType::number, "number"},
    {FieldType::path, "path"}, {FieldType::password, "password"}, {FieldType::select, "select"},
};

} // namespace

const Json& setting(const Json& config, std::string_view key)
{
    const auto [section, name] = locate(config, key);
    return text::field(*section, name);
}

std::string setting_text(const Json& config, std::string_view key, std::string_view fallback)
{
    const Json& value = setting(config, key);
    return is_blank(value) ? std::string{fallback} : text::to_text(value);
}

bool setting_flag(const Json& config, std::string_view key, bool fallback)
{
    const auto [section, name] = locate(config, key);
    return section->contains(std::string{name}) ? text::truthy(text::field(*section, name)) : fallback;
}

int setting_int(const Json& config, std::string_view key, int fallback)
{
    const Json& value = setting(config, key);
    if (is_blank(value))
        return fallback;
    using Limits = std::numeric_limits<int>;
    return static_cast<int>(std::clamp<std::int64_t>(text::to_integer(value), Limits::min(), Limits::max()));
}

int setting_nonzero_int(const Json& config, std::string_view key, int fallback)
{
    const int value = text::truthy(setting(config, key)) ? setting_int(config, key, fallback) : 0;
    return value == 0 ? fallback : value;
}

bool is_secret_setting(std::string_view key)
{
    constexpr std::array<std::string_view, 6> secret_keys = {"PWD",     "PASSWORD",    "KEYVAULT_PASSWORD",
                                                             "API_KEY", "GITEA_TOKEN", "BRIDGE_GITEA_TOKEN"};
    return std::ranges::find(secret_keys, key) != secret_keys.end();
}

namespace {

// The user and password of an address such as "https://user:password@host/", which an error that names the
// address would show.
void collect_address_credentials(std::string_view text, std::vector<std::string>& found)
{
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos)
        return;
    std::string_view authority = text.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const std::string_view credentials = authority.substr(0, authority.rfind('@'));
    const auto colon = credentials.find(':');
    // A user name alone is no secret.
    if (credentials.size() == authority.size() || colon == std::string_view::npos || colon + 1 == credentials.size())
        return;
    found.emplace_back(credentials);
    found.emplace_back(credentials.substr(colon + 1));
}

void collect_secrets(const Json& value, std::vector<std::string>& found)
{
    if (value.is_string())
        collect_address_credentials(value.get_ref<const std::string&>(), found);
    if (!value.is_object() && !value.is_array())
        return;
    for (const auto& [key, item] : value.items()) {
        if (value.is_object() && is_secret_setting(key) && !item.is_structured() && !is_blank(item))
            found.push_back(text::to_text(item));
        else
            collect_secrets(item, found);
    }
}

// Secrets of this many characters or more are masked even inside other words.
constexpr std::size_t MASKED_ANYWHERE = 4;

// Whether the character that ends at `end` is a letter. A character takes at most four bytes.
bool letter_ends_at(std::string_view text, std::size_t end)
{
    if (end == 0)
        return false;
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    const std::u32string characters = text::to_code_points(text.substr(start, end - start));
    return !characters.empty() && text::is_letter(characters.back());
}

bool letter_starts_at(std::string_view text, std::size_t start)
{
    const std::u32string characters = text::to_code_points(text.substr(start, 4));
    return !characters.empty() && text::is_letter(characters.front());
}

std::string mask_where_alone(std::string_view text, std::string_view secret)
{
    std::string masked;
    std::size_t done = 0;
    for (std::size_t found = text.find(secret); found != std::string_view::npos; found = text.find(secret, found + 1)) {
        const std::size_t end = found + secret.size();
        if (found < done || letter_ends_at(text, found) || letter_starts_at(text, end))
            continue;
        masked.append(text.substr(done, found - done)).append(SECRET_MASK);
        done = end;
    }
    return masked.append(text.substr(done));
}

} // namespace

std::vector<std::string> secret_values(const Json& config)
{
    std::vector<std::string> found;
    collect_secrets(config, found);
    return found;
}

std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets)
{
    std::vector<std::string_view> longest_first(secrets.begin(), secrets.end());
    std::ranges::sort(longest_first, std::ranges::greater{}, &std::string_view::size);
    std::string masked{text};
    for (const std::string_view secret : longest_first) {
        if (secret.empty() || secret == SECRET_MASK)
            continue;
        if (text::count_code_points(secret) >= MASKED_ANYWHERE)
            masked = text::replace_all(masked, secret, SECRET_MASK);
        else
            masked = mask_where_alone(masked, secret);
    }
    return masked;
}

Json mask_secrets_in(Json value, const std::vector<std::string>& secrets)
{
    if (value.is_string())
        return mask_secrets(value.get_ref<const std::string&>(), secrets);
    if (value.is_structured()) {
        for (Json& item : value)
            item = mask_secrets_in(std::move(item), secrets);
    }
    return value;
}

std::optional<std::string> unencrypted_connection_warning(std::string_view url)
{
    const std::string host = net::host_of(url);
    if (!text::ascii_lower(text::trim(url)).starts_with("http://") || host.empty() || net::is_loopback_host(host))
        return std::nullopt;
    return fmt::format("Die Verbindung zu {} ist unverschlüsselt: Zugangsdaten und Patientendaten gehen im Klartext "
                       "über das Netz.",
                       host);
}

namespace settings_fields {

SettingsField enabled()
{
    return {.key = "ENABLED", .label = "Aktiviert", .type = FieldType::boolean};
}

SettingsField match_by_patient_id()
{
    return {
        .key = "MATCH_BY_PATIENT_ID", .label = "Match via PatId", .type = FieldType::boolean, .default_value = true};
}

SettingsField write_enabled()
{
    return {.key = "WRITE_ENABLED",
            .label = "Schreibzugriff aktivieren",
            .type = FieldType::boolean,
            .default_value = false,
            .help = "Erlaubt das Speichern neuer Bilder in diese Datenquelle."};
}

SettingsField write_priority()
{
    return {.key = "WRITE_PRIORITY",
            .label = "Schreib-Priorität",
            .type = FieldType::number,
            .default_value = DEFAULT_WRITE_PRIORITY,
            .help = "Niedrigere Werte werden bevorzugt."};
}

SettingsField label(std::string default_name)
{
    return {.key = "LABEL", .label = "Anzeigename", .default_value = std::move(default_name)};
}

} // namespace settings_fields

void test_reading(const std::function<void()>& read)
{
    try {
        read();
    } catch (const std::exception& error) {
        throw RuntimeError(fmt::format("Verbunden, aber kann nicht lesen: {}", error.what()));
    }
}

ConnectionTestResult run_connection_test(const ValidationResult& validation,
                                         const std::function<ConnectionTestResult()>& attempt)
{
    ConnectionTestResult result{.message = "Validierung fehlgeschlagen.", .errors = validation.errors};
    if (validation.valid()) {
        try {
            result = attempt();
        } catch (const std::exception& error) {
            result = {.message = error.what(), .errors = {error.what()}};
        }
    }
    result.warnings = validation.warnings;
    return result;
}

void to_json(Json& json, const SettingsField& field)
{
    json = {{"key", field.key}, {"label", field.label}, {"type", text::word_of(type_names, field.type)}};
    for (const SettingsOption& option : field.options)
        json["options"].push_back({{"value", option.value}, {"label", option.label}});
    if (!field.default_value.is_null())
        json["default"] = field.default_value;
    if (field.required)
        json["required"] = true;
    if (!field.help.empty())
        json["help"] = field.help;
}

void to_json(Json& json, const SettingsSchema& schema)
{
    json = {{"title", schema.title}, {"icon", schema.icon}};
    if (!schema.image_icon.empty())
        json["image_icon"] = schema.image_icon;
    json["fields"] = schema.fields;
}

void to_json(Json& json, const ValidationResult& result)
{
    json = {{"valid", result.valid()}, {"errors", result.errors}, {"warnings", result.warnings}};
}

void to_json(Json& json, const ConnectionTestResult& result)
{
    json = {{"success", result.success},
            {"message", result.message},
            {"errors", result.errors},
            {"warnings", result.warnings}};
    if (!result.details.is_null())
        json["details"] = result.details;
}

} // namespace tavrinox
