// The selected patient and the recently opened ones of one browser, kept in its signed session.
// Each function works on the session of one request, which only that request's thread uses.
//
// The selected patient is the `ActivePatientSession` keys: active_patient_id, _source, _source_id, _guid, _name,
// _cardid, _geburtsdatum and _can_store_images. A patient counts as selected while active_patient_guid is truthy.
// Each user has a list of at most five recent patients under "recent_patients:<user id>", newest first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/json.h"
#include "platform/web/session.h"
#include "services/data_sources/registry.h"

namespace tavrinox {

inline constexpr std::size_t RECENT_PATIENTS_MAX = 5;

std::string recent_patients_session_key(std::int64_t user_id);

// Puts the patient first in the user's list, once. A record without `id` changes nothing.
void remember_recent_patient(web::Session& session, std::int64_t user_id, const Json& patient);

// The user's list as stored; entries that are no records with an `id` are left out.
std::vector<Json> get_recent_patients(const web::Session& session, std::int64_t user_id);

// Forgets the lists of every user who has used this session.
void clear_recent_patients(web::Session& session);

// Makes the record the selected patient; absent fields become null. When it is another patient than before, the
// image that was to be opened first (active_image_path, active_image_mmoid, viewer_source) is forgotten, so that
// it cannot open under the new patient's name.
void set_active_patient_session(web::Session& session, const DataSourceRegistry& registry, const Json& patient);

// Forgets the selected patient and the image that was to be opened first; the recent patients stay.
void clear_active_patient_session(web::Session& session);

// The selected patient as the archives know it now: by id, else by GUID. Errors of the archives are logged and
// give nothing.
std::optional<Json> get_current_active_patient(const web::Session& session, DataSourceRegistry& registry);

} // namespace tavrinox
