// The selected patient and the recently opened ones of one browser, kept in its signed session.
// Each function works on the session of one request, which only that request's thread uses.
//
// The selected patient is one `ActivePatient`. Only `read_active_patient`, `write_active_patient` and
// `clear_active_patient` touch the session keys that hold it (active_patient_*, and active_image_path,
// active_image_mmoid, active_image_refused and viewer_source for the image that a hand-off asked to open first);
// everything else
// works with the value. Each user has a list of at most five recent patients under "recent_patients:<user id>",
// newest first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/extensions.h"
#include "platform/text/json.h"
#include "platform/web/request.h"
#include "platform/web/response.h"
#include "platform/web/route_group.h"
#include "platform/web/session.h"
#include "services/data_sources/registry/registry.h"

namespace tavrinox {

inline constexpr std::size_t RECENT_PATIENTS_MAX = 5;

struct ActivePatient {
    // The archives' id, such as "orvanis:12"; empty when the record had none.
    std::string id;
    // Never empty: a patient counts as selected while the session holds a GUID.
    std::string guid;
    std::string source;
    std::string source_id;
    // "Nachname, Vorname", without the parts that are missing.
    std::string name;
    std::string cardid;
    std::string geburtsdatum;
    bool can_store_images = false;
    // The image that a hand-off asked to open first, as the patient's recordings name it, and its viewer; empty when
    // there is none.
    std::string image_path;
    std::string image_mmoid;
    std::string viewer_source;
    // The hand-off asked to open an image that is none of the patient's recordings, which is not opened.
    bool image_refused = false;
};

// Whether the record is a patient who can be selected: a patient counts as selected by a GUID, so one without
// any is refused, never half selected.
bool is_selectable_patient(const std::optional<Json>& record);

// The patient that an archive record describes, without an image to open. A record without a GUID gives a value
// that `write_active_patient` stores but that does not count as selected.
ActivePatient active_patient_from_record(const DataSourceRegistry& registry, const Json& record);

// The selected patient, or nothing when no patient is selected.
std::optional<ActivePatient> read_active_patient(const web::Session& session);

// Makes the value the selected patient, replacing every part of the one before.
void write_active_patient(web::Session& session, const ActivePatient& patient);

// Forgets the selected patient and the image that was to be opened first; the recent patients stay.
void clear_active_patient(web::Session& session);

// Selects the patient of an archive record. When it is the patient who was selected already, the image that
// was to be opened first stays; another patient never inherits it.
void select_active_patient(web::Session& session, const DataSourceRegistry& registry, const Json& record);

// Whether a page that was made for the patient with this id may still act for the session: only while that patient
// is the one selected, compared as exact text. A missing id never may.
bool is_selected_patient(const web::Session& session, const std::string& patient_id);

// The 409 answer to a page whose patient is no longer the selected one. The page reloads.
web::Response patient_changed_response();

// Refuses, with a redirect to the patient search, a request of a session without a selected patient. A patient
// selected before a save re-pointed one of their archives counts as none: the page is led to the search with
// ARCHIVES_CHANGED_MESSAGE, and an API request of a page is answered with archives_changed_answer(), on which the
// page reloads and so is led there.
web::Guard patient_selected_required(const DataSourceRegistry& registry);

// Every image reference of a patient's recordings, as the archives hand them to pages: path, orig, the original
// DICOM, the preview and every path of the viewer capabilities, each without the tags of its archive's state (see
// unbound_text()), to compare a reference with. `details` is a patient record with its `aufnahmen`.
std::vector<std::string> recording_references(const Json& details);

// The recording of the patient that `reference` names by one of its references: as the archives hand it out, or as
// practice software knows it, without the tags of the archive's state, and also without the source key (P_1\a.tif
// for orvanis::P_1\a.tif) when that leaves no doubt. Nothing when it names none of them, or several.
std::optional<Json> recording_named_by(const Json& details, std::string_view reference);

std::string recent_patients_session_key(std::int64_t user_id);

// Puts the patient first in the user's list, once. A record without `id` changes nothing.
void remember_recent_patient(web::Session& session, std::int64_t user_id, const Json& patient);

// Takes the entry of this id out of the user's list.
void forget_recent_patient(web::Session& session, std::int64_t user_id, std::string_view patient_id);

// The user's list as stored; entries that are no records with an `id` are left out.
std::vector<Json> get_recent_patients(const web::Session& session, std::int64_t user_id);

// Forgets the lists of every user who has used this session.
void clear_recent_patients(web::Session& session);

// The selected patient as the archives know it now: by id, else by GUID. Errors of the archives are logged and
// give nothing.
std::optional<Json> get_current_active_patient(const web::Session& session, DataSourceRegistry& registry);

} // namespace tavrinox
