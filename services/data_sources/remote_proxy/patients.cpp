// The peer's patients and their recordings, re-keyed so that every identifier leads back here.
#include <algorithm>

#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "platform/text/encoding.h"
#include "services/data_sources/remote_proxy/requests.h"
#include "services/data_sources/remote_proxy/source.h"
#include "services/data_sources/source/peer_answers.h"

namespace tavrinox::remote_proxy {

namespace {

using Query = net::QueryParameters;

// Far more than a patient gathers in a lifetime of visits; a longer list is a peer's fault or an attack.
constexpr std::size_t most_recordings_of_a_patient = 10'000;

// A card number goes to pages and matching as text, whatever type the peer gave it.
void card_numbers_as_text(Json& row)
{
    for (const char* key : {"cardid", "karteinummer"}) {
        const auto found = row.find(key);
        // Only numbers are converted, 4711 to "4711"; text, null and a missing member stay as they
        // are.
        if (found != row.end() && found->is_number())
            *found = text::to_text(*found);
    }
}

} // namespace

Json RemoteProxySource::prefix_patient(const Json& row) const
{
    // Read before "id" is overwritten below. The first of the three that is found becomes the
    // patient's identity: a row with only the guid "g7" gets the remote_id and source_id "g7", and
    // an id made from it. The peer's own source_id is replaced as well, so both members name the
    // same value.
    const Json remote_id = text::first_field(row, {"id", "source_id", "guid"});
    Json patient = row;
    patient["remote_id"] = remote_id;
    patient["id"] = make_global_id(text::to_text(remote_id));
    patient["source"] = key();
    patient["source_id"] = remote_id;
    patient["REMOTE_PROXY"] = true;
    card_numbers_as_text(patient);
    return patient;
}

std::string RemoteProxySource::prefix_path(const Json& value) const
{
    // Always once, also when the peer's reference happens to start with our own key.
    return make_image_ref(text::to_text(value));
}

Json RemoteProxySource::prefix_record(const Json& recording)
{
    // For callers that hold no state. get_patient_details() passes its own instead, so that all
    // recordings of one answer are marked by the same settings.
    return prefix_record(*state(), recording);
}

Json RemoteProxySource::prefix_record(const State& state, const Json& recording)
{
    const Settings& settings = state.settings;
    Json record = object_or_empty(recording);
    // Taken from the untouched recording, because "source" in the copy is overwritten with our key
    // two lines on.
    const Json remote_source = text::field(recording, "source");
    record["remote_source"] = remote_source;
    record["source"] = key();
    record["REMOTE_PROXY"] = true;
    for (const char* member : {"path", "orig"}) {
        const auto found = record.find(member);
        // An empty or null path is left alone; with a prefix it would look like a reference to an
        // image that does not exist.
        if (found != record.end() && text::truthy(*found))
            *found = prefix_path(*found);
    }
    // The record describes what get_image_stream() asks the peer for, not the file that the peer
    // holds. With the format "png" a recording that came as "dcm" is listed as image/png with the
    // extension "png".
    const Delivered type = delivered(settings.image_format);
    record["mime_type"] = type.mimetype;
    record["file_ext"] = type.extension;
    record["file_type"] = type.extension;

    Json capabilities = object_or_empty(text::field(recording, "viewer_capabilities"));
    // Nothing usable came from the peer, so the capabilities are worked out from the record. The
    // paths must carry their prefix by now, since get_viewer_capabilities() recognises a path of
    // ours by comparing it with the record's.
    if (capabilities.empty())
        return enrich_record_viewer_capabilities(std::move(record));
    // All three views are written back as objects, also those that the peer left out or sent in
    // another type, so the members read further down always have an object to be read from.
    for (const char* view : {"preview", "raster_best", "dicom"}) {
        Json copy = object_or_empty(text::field(capabilities, view));
        if (const auto path = copy.find("path"); path != copy.end() && text::truthy(*path))
            *path = prefix_path(*path);
        capabilities[view] = std::move(copy);
    }
    capabilities["source"] = key();
    capabilities["remote_source"] = remote_source;
    const Json& preview = capabilities["preview"];
    const Json& dicom = capabilities["dicom"];
    // Copied and not moved: preview and dicom refer into capabilities and are still read below.
    record["viewer_capabilities"] = capabilities;
    record["viewer_modes"] = text::field_or(capabilities, "viewer_modes", Json::array({"preview"}));
    record["preferred_viewer_mode"] = text::field_or(capabilities, "preferred_mode", "preview");
    // A peer that says nothing about it is taken to show a raster preview.
    record["preview_is_raster"] = text::truthy(text::field_or(preview, "is_raster", true));
    record["preview_path"] = text::field(preview, "path");
    record["raster_best_path"] = text::field(capabilities["raster_best"], "path");
    record["original_dicom_available"] = text::truthy(text::field(dicom, "available"));
    record["original_dicom_path"] = text::field(dicom, "path");
    return record;
}

std::vector<Json> RemoteProxySource::list_patients(const std::string& query, int limit)
{
    const auto current = state();
    // A limit of 0 means 20, settled before the payload is built, so that both calls share one
    // cache entry.
    const int asked = limit == 0 ? 20 : limit;
    const Json payload = {{"q", query}, {"limit", asked}};
    if (auto cached = current->cache->get("patients", payload))
        return cached->get<std::vector<Json>>();

    Query parameters = {{"limit", std::to_string(asked)}};
    if (!query.empty())
        parameters.emplace_back("q", query);
    const net::HttpResponse response = get(*current, "/api/patients", parameters);
    response.raise_for_status();
    // Named, so that the lease lives until the function returns and covers the parsing and the
    // rows built from it; an unnamed one would end with this statement.
    const MemoryBudget::Lease parsing = admit_peer_json(response.body.size());
    // A peer may list far more than it was asked for; only the rows asked for are read into memory.
    const text::PartialJson parsed =
        parse_peer_list(response.body, "patients", static_cast<std::size_t>(std::max(asked, 0)), current->secrets);
    // exchange() returns the former value, so only the call that sets the flag writes the warning,
    // even when several searches run at once. With 20 rows asked for and 5 dropped it reports 25
    // against 20.
    if (parsed.dropped > 0 && !warned_of_surplus_rows_.exchange(true)) {
        logging::warning("Remote Proxy '{}' sandte {} Patienten, erfragt waren {}; nur die erfragten werden gelesen.",
                         key(), static_cast<std::size_t>(asked) + parsed.dropped, asked);
    }
    const Json& answer = parsed.value;
    if (!answer.is_object())
        throw DataError("Antwort des Remote Proxy auf /api/patients ist kein JSON-Objekt");
    // A missing or null list counts as no patients found; any other type that is not an array is
    // an error.
    const Json& rows = text::field(answer, "patients");
    if (!rows.is_null() && !rows.is_array())
        throw DataError("Antwort des Remote Proxy auf /api/patients enthält keine Patientenliste");

    std::vector<Json> patients;
    for (const Json& row : rows.is_array() ? rows : Json::array()) {
        // A row without any id could not be asked for again, so it is left out.
        if (!row.is_object() || !text::truthy(text::first_field(row, {"id", "source_id", "guid"})))
            continue;
        patients.push_back(prefix_patient(row));
    }
    // Stored after the rows were re-keyed, so a hit is returned as it is and must not be prefixed
    // again.
    current->cache->set("patients", payload, patients);
    return patients;
}

std::optional<Json> RemoteProxySource::get_patient_details(const std::string& patient_id)
{
    const auto current = state();
    const Json payload = {{"patient_id", patient_id}};
    if (auto cached = current->cache->get("patient_details", payload))
        return cached;

    // The id becomes part of the URL's path, where a character such as "?" would otherwise start
    // the query.
    const net::HttpResponse response = get(*current, "/api/patient/" + text::percent_encode(patient_id), {});
    // Checked before raise_for_status(), which would turn an unknown patient into an error. The
    // miss is not cached, so a patient created at the peer is found by the next call.
    if (response.status == 404)
        return std::nullopt;
    response.raise_for_status();
    const MemoryBudget::Lease parsing = admit_peer_json(response.body.size());
    // Beyond what any patient has, the list is built no further: its answer is refused.
    text::PartialJson parsed =
        parse_peer_list(response.body, "aufnahmen", most_recordings_of_a_patient, current->secrets);
    // Unlike the surplus rows in list_patients(), surplus recordings are not cut off: a shortened
    // list would pass for the complete one. With 10,003 recordings, 3 are dropped and the message
    // names 10,003.
    if (parsed.dropped > 0) {
        logging::error("Remote Proxy '{}' sandte für den Patienten {} {} Aufnahmen, mehr als ein Patient haben kann "
                       "({}); die Antwort wird verworfen.",
                       key(), patient_id, most_recordings_of_a_patient + parsed.dropped, most_recordings_of_a_patient);
        throw DataError("Antwort des Remote Proxy auf /api/patient enthält mehr Aufnahmen, als ein Patient haben kann");
    }
    Json& answer = parsed.value;
    if (!answer.is_object())
        throw DataError("Antwort des Remote Proxy auf /api/patient ist kein JSON-Objekt");
    // An answer without an identity takes the id that was asked for. This must precede
    // prefix_patient(), which derives the global id from it.
    if (!text::truthy(text::first_field(answer, {"id", "source_id", "guid"})))
        answer["id"] = patient_id;
    const Json& recordings = text::field(answer, "aufnahmen");
    if (!recordings.is_null() && !recordings.is_array())
        throw DataError("Antwort des Remote Proxy auf /api/patient enthält keine Aufnahmenliste");

    // The copy still holds the peer's own recordings; they are replaced below, and only then are
    // the details stored and returned.
    Json details = prefix_patient(answer);
    Json prefixed = Json::array();
    for (const Json& recording : recordings.is_array() ? recordings : Json::array())
        prefixed.push_back(prefix_record(*current, recording));
    details["aufnahmen"] = std::move(prefixed);
    current->cache->set("patient_details", payload, details);
    return details;
}

std::optional<Json> RemoteProxySource::get_patient_by_guid(const std::string& guid)
{
    return find_listed_patient_by_guid(guid, guid, 50);
}

} // namespace tavrinox::remote_proxy
