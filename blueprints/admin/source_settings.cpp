/*
 * Masks the secrets of the data sources for the page and puts them back into what the page posts.
 * Both directions walk the JSON at any depth and use the same test for a secret key, so a masked
 * value is found again at its place. Before anything is restored, the connection settings are
 * compared with the stored ones, and a difference throws. Entries are matched by instance key, so
 * a posted mapping has to be normalised first.
 */
#include "blueprints/admin/source_settings.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/text/strings.h"
#include "services/data_sources/source/settings.h"

namespace tavrinox {
namespace {

void hide_in(Json& value)
{
    if (value.is_array()) {
        for (Json& item : value)
            hide_in(item);
        return;
    }
    if (!value.is_object())
        return;
    for (auto& [key, item] : value.items()) {
        // An empty secret stays empty, so the page can tell a missing password from a stored one.
        // An object or array under a secret key is not masked as a whole but searched further.
        if (is_secret_setting(key) && !item.is_object() && !item.is_array())
            item = text::truthy(item) ? Json(HIDDEN_SECRET) : item;
        else
            hide_in(item);
    }
}

// The settings that say where a source's secrets go, as the source types name them.
constexpr std::array<std::string_view, 16> destination_keys = {
    "SERVER",       "HOST",      "PORT", "RMI_HOST", "RMI_PORT", "SCHEME",   "BASE_URL", "DATABASE",
    "DBSDATA_PATH", "BASE_PATH", "PATH", "MODE",     "KEYVAULT", "JAVA_BIN", "DRIVER",   "KESTROVA_REPO_URL"};

// The scalar values under destination keys, at any depth, by their place. A blank one counts as absent, as it means
// the default.
void collect_destinations(const Json& value, const std::string& place, std::map<std::string, std::string>& found)
{
    if (!value.is_structured())
        return;
    for (const auto& [key, item] : value.items()) {
        // `items()` numbers the elements of an array, so `{"HOST": "a", "NODES": [{"PORT": 1}]}`
        // gives the places `/HOST` and `/NODES/0/PORT`. Such a number is no setting name, hence
        // the check below that `value` is an object.
        const std::string item_place = place + "/" + key;
        if (!item.is_structured() && value.is_object()
            && std::ranges::find(destination_keys, key) != destination_keys.end()) {
            if (!item.is_null() && item != "")
                found[item_place] = text::to_text(item);
        } else {
            collect_destinations(item, item_place, found);
        }
    }
}

std::map<std::string, std::string> destinations(const Json& settings)
{
    std::map<std::string, std::string> found;
    collect_destinations(settings, "", found);
    return found;
}

// Must look for the same thing as `restore_in`: a placeholder overlooked here would be replaced by
// a stored secret without the comparison of destinations.
bool holds_placeholder(const Json& value)
{
    if (!value.is_structured())
        return false;
    for (const auto& [key, item] : value.items()) {
        if (value.is_object() && is_secret_setting(key) && item == HIDDEN_SECRET)
            return true;
        if (holds_placeholder(item))
            return true;
    }
    return false;
}

void restore_in(Json& value, const Json& stored)
{
    if (value.is_array()) {
        // Array items are matched by position alone. With two stored items, a third posted one is
        // matched with null, so its placeholder becomes the empty text.
        for (std::size_t index = 0; index < value.size(); ++index)
            restore_in(value[index], stored.is_array() && index < stored.size() ? stored[index] : Json());
        return;
    }
    if (!value.is_object())
        return;
    for (auto& [key, item] : value.items()) {
        const Json& stored_item = text::field(stored, key);
        if (is_secret_setting(key) && item == HIDDEN_SECRET)
            item = stored_item.is_null() ? Json("") : stored_item;
        else
            restore_in(item, stored_item);
    }
}

// The posted label, else the stored one, else the key.
std::string label_of(const Json& posted, const Json& stored, const std::string& key)
{
    for (const Json* entry : {&posted, &stored}) {
        std::string label = text::trim(text::text_or(text::field(*entry, "LABEL")));
        if (!label.empty())
            return label;
    }
    return key;
}

} // namespace

SecretDestinationChanged SecretDestinationChanged::of_source(std::string_view label)
{
    return SecretDestinationChanged(fmt::format(
        "Die Verbindungsdaten der Datenquelle '{}' wurden geändert. Bitte geben Sie das Passwort erneut ein.", label));
}

SecretDestinationChanged SecretDestinationChanged::of_mail()
{
    return SecretDestinationChanged("Die Verbindungsdaten wurden geändert. Bitte geben Sie das Passwort erneut ein.");
}

Json hide_secrets(Json settings)
{
    hide_in(settings);
    return settings;
}

Json restore_secrets(Json posted, const Json& stored, const std::string& key)
{
    // The check has to precede `restore_in`, which removes the placeholders it looks for. Without
    // a placeholder the destinations may differ, since no stored secret is used. A source without
    // a stored entry has no stored destinations: a placeholder with a filled `HOST` beside it
    // throws, and one without any destination becomes the empty text.
    if (holds_placeholder(posted) && destinations(posted) != destinations(stored))
        throw SecretDestinationChanged::of_source(label_of(posted, stored, key));
    restore_in(posted, stored);
    return posted;
}

Json restore_source_secrets(Json posted, const Json& stored)
{
    if (!posted.is_object())
        return posted;
    for (auto& [key, entry] : posted.items())
        entry = restore_secrets(std::move(entry), text::field(stored, key), key);
    return posted;
}

std::string normalise_instance_key(const std::string& key)
{
    return text::lower(text::trim(key));
}

Json normalise_data_sources(const Json& mapping)
{
    if (!mapping.is_object())
        throw ValueError("Die Datenquellen müssen ein JSON-Objekt sein.");
    Json normalised = Json::object();
    for (const auto& [raw_key, raw_entry] : mapping.items()) {
        const std::string key = normalise_instance_key(raw_key);
        if (key.empty())
            continue;
        // Null, `false` or an empty text counts as an entry without settings. A posted `{" Archiv
        // ": null}` ends as `{"archiv": {"TYPE": "archiv", "LABEL": "archiv"}}`, while a non-empty
        // text or list throws.
        Json entry = text::truthy(raw_entry) ? raw_entry : Json::object();
        if (!entry.is_object())
            throw ValueError(fmt::format("Der Eintrag der Datenquelle '{}' ist kein JSON-Objekt.", key));
        if (!entry.contains("TYPE"))
            entry["TYPE"] = key;
        else if (!entry["TYPE"].is_string())
            throw ValueError(fmt::format("Der Typ der Datenquelle '{}' muss ein Text sein.", key));
        if (!entry.contains("LABEL"))
            entry["LABEL"] = key;
        normalised[key] = std::move(entry);
    }
    return normalised;
}

} // namespace tavrinox
