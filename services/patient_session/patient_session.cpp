/*
 * Keeps the selected patient and each user's recent patients in the web session. An archive record
 * becomes an ActivePatient, which write_active_patient() spreads over session keys and
 * read_active_patient() gathers again; the guard and the lookup of the current record start from
 * that reading. A second group of functions finds out which recording of a patient a reference
 * means. The recent lists lie under keys of their own, so clearing the selection leaves them
 * alone. Whether a selection is still valid is asked of the registry, not stored.
 */
#include "services/patient_session/patient_session.h"

#include <algorithm>

#include "core/extensions.h"
#include "platform/logging/logging.h"
#include "services/data_sources/source/records.h"

namespace tavrinox {
namespace {

constexpr std::string_view recent_patients_prefix = "recent_patients:";

// The session keys of the value, and the member that each one holds.
struct TextKey {
    const char* key;
    std::string ActivePatient::* member;
};
// Reading, writing and clearing all loop over this table, so a text member listed here is handled
// by all three. The two flags are no texts and have keys of their own below.
constexpr TextKey text_keys[] = {
    {"active_patient_id", &ActivePatient::id},
    {"active_patient_guid", &ActivePatient::guid},
    {"active_patient_source", &ActivePatient::source},
    {"active_patient_source_id", &ActivePatient::source_id},
    {"active_patient_name", &ActivePatient::name},
    {"active_patient_cardid", &ActivePatient::cardid},
    {"active_patient_geburtsdatum", &ActivePatient::geburtsdatum},
    {"active_image_path", &ActivePatient::image_path},
    {"active_image_mmoid", &ActivePatient::image_mmoid},
    {"viewer_source", &ActivePatient::viewer_source},
};
constexpr const char* can_store_images_key = "active_patient_can_store_images";
constexpr const char* image_refused_key = "active_image_refused";

// Null becomes the empty string, which write_active_patient() in turn stores as an absent key.
std::string text_of(const Json& value)
{
    return value.is_null() ? std::string() : text::to_text(value);
}

} // namespace

bool is_selectable_patient(const std::optional<Json>& record)
{
    return record && text::truthy(*record) && text::truthy(text::field(*record, "guid"));
}

ActivePatient active_patient_from_record(const DataSourceRegistry& registry, const Json& record)
{
    const Json& id = text::field(record, "id");
    // The registry is asked about image storage only with an id that is a string; with an id of
    // another type the flag stays false, though the id itself is still kept as text.
    return {.id = text::truthy(id) ? text_of(id) : std::string(),
            .guid = text::truthy(text::field(record, "guid")) ? text_of(text::field(record, "guid")) : std::string(),
            .source = text_of(text::field(record, "source")),
            .source_id = text_of(text::field(record, "source_id")),
            .name = patient_display_name(record),
            .cardid = text_of(text::first_field(record, {"cardid", "karteinummer"})),
            .geburtsdatum = text_of(text::field(record, "geburtsdatum")),
            .can_store_images = text::truthy(id) && id.is_string() && registry.patient_supports_image_storage(id)};
}

std::optional<ActivePatient> read_active_patient(const web::Session& session)
{
    if (!text::truthy(session.get("active_patient_guid")))
        return std::nullopt;
    ActivePatient patient;
    for (const auto& [key, member] : text_keys)
        patient.*member = text_of(session.get(key));
    // Compared with the JSON value true, so a missing key or a value of another type reads as
    // false.
    patient.can_store_images = session.get(can_store_images_key) == true;
    patient.image_refused = session.get(image_refused_key) == true;
    return patient;
}

void write_active_patient(web::Session& session, const ActivePatient& patient)
{
    // Empty members erase their key instead of being skipped; otherwise a text of the patient
    // before, such as the card number, would survive beside the new GUID.
    for (const auto& [key, member] : text_keys) {
        if ((patient.*member).empty())
            session.erase(key);
        else
            session.set(key, patient.*member);
    }
    session.set(can_store_images_key, patient.can_store_images);
    if (patient.image_refused)
        session.set(image_refused_key, true);
    else
        session.erase(image_refused_key);
    logging::info("[PATIENT SESSION] id={} | source={} | can_store_images={}", patient.id, patient.source,
                  patient.can_store_images ? "True" : "False");
}

void clear_active_patient(web::Session& session)
{
    for (const auto& [key, member] : text_keys)
        session.erase(key);
    session.erase(can_store_images_key);
    session.erase(image_refused_key);
}

void select_active_patient(web::Session& session, const DataSourceRegistry& registry, const Json& record)
{
    ActivePatient patient = active_patient_from_record(registry, record);
    // The old selection must be read before the write below, which replaces all of it. Both id and
    // GUID have to match: the same GUID under another id counts as another patient, and the image
    // to open first is dropped.
    if (const auto before = read_active_patient(session);
        before && before->id == patient.id && before->guid == patient.guid) {
        patient.image_path = before->image_path;
        patient.image_mmoid = before->image_mmoid;
        patient.viewer_source = before->viewer_source;
        patient.image_refused = before->image_refused;
    }
    write_active_patient(session, patient);
}

bool is_selected_patient(const web::Session& session, const std::string& patient_id)
{
    const auto patient = read_active_patient(session);
    // The test for an empty id is needed because a patient can be selected by GUID alone. Such a
    // patient has the id "", which would otherwise equal a missing `patient_id`.
    return patient && !patient_id.empty() && patient->id == patient_id;
}

web::Response patient_changed_response()
{
    return patient_changed_answer();
}

// The guard keeps a reference to the registry, which must therefore outlive it. Returning nothing
// lets the request pass; a response ends it.
web::Guard patient_selected_required(const DataSourceRegistry& registry)
{
    return [&registry](web::Request& request) -> std::optional<web::Response> {
        const auto patient = read_active_patient(request.session());
        if (patient && registry.is_current(patient->id))
            return std::nullopt;
        // Tested before the outdated selection, so a session that never had a patient is
        // redirected without the message about changed archives.
        if (!patient)
            return web::redirect(request.url_for("patient.index"));
        // Chosen before a save re-pointed one of the patient's archives. A page's request makes the page reload,
        // and the page itself then leads to the search, where the patient is found again.
        if (request.path().find("/api/") != std::string::npos)
            return archives_changed_answer();
        // Only this branch clears the selection. The API answer above leaves it in place, so that
        // the page's reload still finds the outdated patient and arrives here, where the message
        // is set. Had the API branch cleared it, the reload would be redirected without a reason.
        clear_active_patient(request.session());
        request.flash(ARCHIVES_CHANGED_MESSAGE, LASTING_FLASH);
        return web::redirect(request.url_for("patient.index"));
    };
}

namespace {

// Each reference of the recording as the archives hand it out.
std::vector<std::string> references_of(const Json& recording)
{
    std::vector<std::string> references;
    const auto add = [&](const Json& value) {
        if (value.is_string() && !value.get_ref<const std::string&>().empty())
            references.push_back(value.get<std::string>());
    };
    for (const char* key : {"path", "orig", "original_dicom_path", "preview_path"})
        add(text::field(recording, key));
    if (const Json& capabilities = text::field(recording, "viewer_capabilities"); capabilities.is_object()) {
        // Goes over the values and not over named keys, so the paths of the preview, raster_best
        // and dicom entries are all taken without a list of viewers here. The result may hold
        // duplicates.
        for (const Json& viewer : capabilities)
            add(text::field(viewer, "path"));
    }
    return references;
}

} // namespace

std::vector<std::string> recording_references(const Json& details)
{
    std::vector<std::string> references;
    for (const Json& recording : recordings_of(details)) {
        // The tags come off before sorting, since two references that differ only in their tags
        // become equal by it.
        for (const std::string& reference : references_of(recording))
            references.push_back(unbound_text(reference));
    }
    // unique() only drops equal neighbours, so the list has to be sorted first.
    std::ranges::sort(references);
    const auto [first, last] = std::ranges::unique(references);
    references.erase(first, last);
    return references;
}

std::optional<Json> recording_named_by(const Json& details, std::string_view reference)
{
    // A reference with tags stands for the state of the archives in which it was handed out, which must be theirs now.
    const std::string plain = unbound_text(reference);
    // The text changes by removing tags only when it has some. A reference with tags must equal a
    // recording's own reference exactly; one without is compared with the untagged form.
    const bool is_bound = plain != reference;
    // For the reference P_1\a.tif this is "::P_1\a.tif", the ending of orvanis::P_1\a.tif. The
    // colons make the match start right after a source key, so XP_1\a.tif is not taken for it.
    const std::string in_a_source = "::" + plain;
    std::vector<Json> named;
    std::vector<Json> named_without_key;
    for (const Json& recording : recordings_of(details)) {
        const std::vector<std::string> references = references_of(recording);
        const auto names = [&](const std::string& own) {
            return is_bound ? own == reference : unbound_text(own) == plain;
        };
        // A recording enters at most one of the two lists, and once, however many of its
        // references match. Otherwise one recording with equal path and orig would look like two
        // and be refused.
        if (std::ranges::any_of(references, names))
            named.push_back(recording);
        else if (!is_bound && std::ranges::any_of(references, [&](const std::string& own) {
                     return unbound_text(own).ends_with(in_a_source);
                 }))
            named_without_key.push_back(recording);
    }
    // An empty reference names nothing, whatever the loop has collected.
    if (plain.empty())
        return std::nullopt;
    if (named.size() == 1)
        return std::move(named.front());
    // Matches without the source key count only when no recording matched in full. Two full
    // matches therefore give nothing, even if a single weaker match exists.
    if (named.empty() && named_without_key.size() == 1)
        return std::move(named_without_key.front());
    return std::nullopt;
}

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
    // The new entry goes first and the earlier ones follow until the list is full. From A B C D E,
    // opening C gives C A B D E, while opening F gives F A B C D and E drops out.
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

void forget_recent_patient(web::Session& session, std::int64_t user_id, std::string_view patient_id)
{
    const std::string key = recent_patients_session_key(user_id);
    const Json& stored = session.get(key);
    if (!stored.is_array())
        return;
    Json kept = Json::array();
    for (const Json& entry : stored) {
        // Compared as text because the id arrives as text. Entries that are no objects are kept,
        // since they cannot carry the id.
        if (!entry.is_object() || text::to_text(text::field(entry, "id")) != patient_id)
            kept.push_back(entry);
    }
    // The session is written only when an entry was really dropped.
    if (kept.size() != stored.size())
        session.set(key, std::move(kept));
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
    // The keys are collected first and erased afterwards, because erasing while going over the
    // session's data would change what the loop is reading.
    std::vector<std::string> lists;
    for (const auto& [key, value] : session.data().items()) {
        if (key.starts_with(recent_patients_prefix))
            lists.push_back(key);
    }
    for (const std::string& key : lists)
        session.erase(key);
}

std::optional<Json> get_current_active_patient(const web::Session& session, DataSourceRegistry& registry)
{
    const auto patient = read_active_patient(session);
    if (!patient)
        return std::nullopt;
    if (!registry.is_current(patient->id))
        return std::nullopt;
    if (!patient->id.empty()) {
        try {
            // A lookup by id that returns is final. Only an empty id or an error other than
            // StaleReferenceError leads on to the GUID.
            return registry.get_patient_details(patient->id);
        } catch (const StaleReferenceError&) {
            // An outdated reference ends the search here instead of falling back to the GUID, as
            // the failed is_current() test above does.
            return std::nullopt;
        } catch (const std::exception& error) {
            logging::warning("Aktiver Patient konnte nicht geladen werden: {}", error.what());
        }
    }
    try {
        return registry.get_patient_by_guid(patient->guid);
    } catch (const std::exception& error) {
        logging::warning("Aktiver Patient per GUID konnte nicht geladen werden: {}", error.what());
    }
    return std::nullopt;
}

} // namespace tavrinox
