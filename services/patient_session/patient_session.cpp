#include "services/patient_session/patient_session.h"

#include "platform/logging/logging.h"

namespace tavrinox {
namespace {

constexpr std::string_view recent_patients_prefix = "recent_patients:";

// The keys that belong to the image that a hand-off asked to open first.
constexpr const char* image_keys[] = {"active_image_path", "active_image_mmoid", "viewer_source"};

std::string trimmed_display_name(const Json& patient)
{
    const auto part = [&](std::string_view key) {
        const Json& value = text::field(patient, key);
        return value.is_null() ? std::string() : text::to_text(value);
    };
    const std::string name = part("nachname") + ", " + part("vorname");
    const std::size_t first = name.find_first_not_of(", ");
    if (first == std::string::npos)
        return {};
    return name.substr(first, name.find_last_not_of(", ") - first + 1);
}

} // namespace

std::string recent_patients_session_key(std::int64_t user_id)
{
    return std::string(recent_patients_prefix) + std::to_string(user_id);
}

void remember_recent_patient(web::Session& session, std::int64_t user_id, const Json& patient)
{
    if (!text::truthy(text::field(patient, "id")))
        return;
    const std::string key = recent_patients_session_key(user_id);
    Json entry = {
        {"id", text::field(patient, "id")},
        {"guid", text::field(patient, "guid")},
        {"nachname", text::field(patient, "nachname")},
        {"vorname", text::field(patient, "vorname")},
        {"geburtsdatum", text::field(patient, "geburtsdatum")},
        {"cardid", text::first_field(patient, {"cardid", "karteinummer"})},
        {"karteinummer", text::first_field(patient, {"karteinummer", "cardid"})},
        {"source", text::field(patient, "source")},
        {"source_id", text::field(patient, "source_id")},
    };
    Json entries = Json::array({entry});
    const Json& stored = session.get(key);
    if (stored.is_array()) {
        for (const Json& earlier : stored) {
            if (entries.size() == RECENT_PATIENTS_MAX)
                break;
            if (earlier.is_object() && text::field(earlier, "id") != entry["id"])
                entries.push_back(earlier);
        }
    }
    session.set(key, std::move(entries));
}

std::vector<Json> get_recent_patients(const web::Session& session, std::int64_t user_id)
{
    std::vector<Json> entries;
    const Json& stored = session.get(recent_patients_session_key(user_id));
    if (!stored.is_array())
        return entries;
    for (const Json& entry : stored) {
        if (entry.is_object() && text::truthy(text::field(entry, "id")))
            entries.push_back(entry);
    }
    return entries;
}

void clear_recent_patients(web::Session& session)
{
    std::vector<std::string> lists;
    for (const auto& [key, value] : session.data().items()) {
        if (key.starts_with(recent_patients_prefix))
            lists.push_back(key);
    }
    for (const std::string& key : lists)
        session.erase(key);
}

void set_active_patient_session(web::Session& session, const DataSourceRegistry& registry, const Json& patient)
{
    const Json id = text::field(patient, "id");
    if (session.get("active_patient_id") != id || session.get("active_patient_guid") != text::field(patient, "guid")) {
        for (const char* key : image_keys)
            session.erase(key);
    }
    const bool can_store_images = text::truthy(id) && id.is_string() && registry.patient_supports_image_storage(id);

    session.set("active_patient_id", id);
    session.set("active_patient_source", text::field(patient, "source"));
    session.set("active_patient_source_id", text::field(patient, "source_id"));
    session.set("active_patient_guid", text::field(patient, "guid"));
    session.set("active_patient_name", trimmed_display_name(patient));
    session.set("active_patient_cardid", text::first_field(patient, {"cardid", "karteinummer"}));
    session.set("active_patient_geburtsdatum", text::field(patient, "geburtsdatum"));
    session.set("active_patient_can_store_images", can_store_images);
    logging::info("[PATIENT SESSION] id={} | source={} | can_store_images={}", text::to_text(id),
                  text::to_text(text::field(patient, "source")), can_store_images ? "True" : "False");
}

void clear_active_patient_session(web::Session& session)
{
    for (const char* key : {"active_patient_id", "active_patient_source", "active_patient_source_id",
                            "active_patient_guid", "active_patient_name", "active_patient_geburtsdatum",
                            "active_patient_cardid", "active_image_path", "active_patient_can_store_images"})
        session.erase(key);
}

std::optional<Json> get_current_active_patient(const web::Session& session, DataSourceRegistry& registry)
{
    const Json& id = session.get("active_patient_id");
    if (text::truthy(id)) {
        try {
            return registry.get_patient_details(text::to_text(id));
        } catch (const std::exception& error) {
            logging::warning("Aktiver Patient konnte nicht geladen werden: {}", error.what());
        }
    }
    const Json& guid = session.get("active_patient_guid");
    if (text::truthy(guid)) {
        try {
            return registry.get_patient_by_guid(text::to_text(guid));
        } catch (const std::exception& error) {
            logging::warning("Aktiver Patient per GUID konnte nicht geladen werden: {}", error.what());
        }
    }
    return std::nullopt;
}

} // namespace tavrinox
