/*
 * Hands a patient over from practice software to a browser in two steps. The first request
 * identifies the patient in the data sources, puts everything the browser will need into a Json
 * record and parks it in memory under a random token. Opening the link with that token takes the
 * record out again, logs in the account that made the first request and writes the patient into
 * the session. The two requests share nothing but this store, which a mutex guards and which a
 * restart empties.
 */
#include "blueprints/auth/sso.h"

#include "blueprints/auth/own_origin.h"
#include "platform/crypto/random.h"
#include "platform/logging/logging.h"
#include "services/data_sources/source/records.h"
#include "services/patient_session/patient_session.h"

namespace tavrinox {
namespace {

constexpr std::size_t token_bytes = 32;

// The static is created on first use and then shared by all requests of the process, so the token
// that one request adds can be taken by another.
PendingSsoSessions& pending_sessions()
{
    static PendingSsoSessions sessions;
    return sessions;
}

web::Response missing_data()
{
    return web::json_response({{"error", "missing_data"}, {"message", "Keine Patientendaten empfangen"}}, 400);
}

// The first value when it is there and truthy, else the second.
const Json& with_alternative(const Json& record, std::string_view key, std::string_view alternative)
{
    // The result refers into the record, not to a copy, so the record must outlive it. With
    // FIRSTNAME absent and VORNAME "Eva", the caller gets "Eva".
    const Json& value = text::field(record, key);
    return text::truthy(value) ? value : text::field(record, alternative);
}

// The viewer's value when it is there and truthy, else the top level's.
const Json& viewer_or_top(const Json& viewer, const Json& body, std::string_view key)
{
    const Json& value = text::field(viewer, key);
    return text::truthy(value) ? value : text::field(body, key);
}

// Practice-management systems send numbers for dates and patient numbers as often as texts.
std::string as_text(const Json& value)
{
    // Null, which also stands for an absent field here, becomes an empty text, so callers can test
    // the result with empty().
    return value.is_null() ? std::string() : text::to_text(value);
}

// The image that a handoff asks to open first, as the patient's recordings name it, which the page then opens as
// that recording. Nothing, and a warning on the page, for an image that is none of the patient's recordings: it
// would open under this patient's name.
struct RequestedImage {
    std::string reference;
    // Tells an image that was asked for and denied from none asked for at all; the reference is
    // empty in both cases.
    bool is_refused = false;
};

RequestedImage image_to_open(Application& app, const Json& patient, const std::string& image)
{
    if (image.empty())
        return {};
    const Json& id = text::field(patient, "id");
    // A patient without an id has no details to search, so an image requested for one is refused
    // as well.
    const auto details = text::truthy(id) ? app.data_sources.get_patient_details(text::to_text(id)) : std::nullopt;
    // What is passed on is the recording's own text, not the text that the request sent.
    if (const auto recording = details ? recording_named_by(*details, image) : std::nullopt)
        return {.reference = first_record_text(*recording, {"orig", "path"})};
    logging::warning("SSO: Bild {} ist keine Aufnahme des Patienten {} und wird nicht geöffnet.", image, as_text(id));
    return {.is_refused = true};
}

// Flattens patient and viewer data into the record that sso_login reads back. It reads these keys
// with at(), which throws for a missing one, so a key renamed or dropped here must change there
// too.
Json pending_record(Application& app, const User& owner, const Json& patient, const Json& viewer, const Json& body)
{
    const auto present = [&](std::string_view key) { return text::truthy(text::field(patient, key)); };
    // A patient record may carry either naming of its fields; the name is put together from
    // "nachname" and "vorname" only when "name" is missing or empty.
    const Json name = present("name") ? patient["name"]
                                      : Json(last_comma_first(text::text_or(text::field(patient, "nachname")),
                                                              text::text_or(text::field(patient, "vorname"))));
    const Json cardid = present("cardid") ? patient["cardid"] : text::field(patient, "karteinummer");
    const Json birthday = present("birthday") ? patient["birthday"] : text::field_or(patient, "geburtsdatum", Json(""));
    const auto [image, is_refused] = image_to_open(app, patient, as_text(viewer_or_top(viewer, body, "image_ref")));
    // Only the account's id is kept, so the login later works with the account as it is then. The
    // mmoid and the viewer's source are blanked along with the image, since they would otherwise
    // describe an image that is not opened.
    return {{"user_id", owner.id},
            {"patient_id", text::field(patient, "id")},
            {"patient_source", text::field(patient, "source")},
            {"patient_source_id", text::field(patient, "source_id")},
            {"patient_guid", text::field(patient, "guid")},
            {"patient_name", name},
            {"patient_cardid", cardid},
            {"patient_birthday", birthday},
            {"active_image_path", image},
            {"active_image_refused", is_refused},
            {"active_image_mmoid", image.empty() ? "" : as_text(viewer_or_top(viewer, body, "mmoid"))},
            {"viewer_source", image.empty() ? "" : as_text(text::field(viewer, "source"))}};
}

} // namespace

// Adding and taking both read the time from this clock, so an expiry is set and checked on the
// same scale.
PendingSsoSessions::PendingSsoSessions(Clock clock)
    : clock_(std::move(clock))
{
}

std::string PendingSsoSessions::add(Json record)
{
    std::string token = crypto::random_token(token_bytes);
    const auto now = clock_();
    const std::scoped_lock lock(mutex_);
    // Entries that nobody fetched are swept out here, on the next add; no timer does it. Without
    // this step abandoned handoffs would pile up.
    std::erase_if(pending_, [&](const auto& entry) { return entry.second.expires < now; });
    pending_[token] = Pending{std::move(record), now + lifetime};
    return token;
}

// Finding and erasing happen under one lock, so of two requests with the same token only one gets
// the record.
std::optional<Json> PendingSsoSessions::take(const std::string& token)
{
    const auto now = clock_();
    const std::scoped_lock lock(mutex_);
    const auto found = pending_.find(token);
    if (found == pending_.end())
        return std::nullopt;
    // The entry is moved out before the erase, which invalidates the iterator. Erasing comes
    // before the expiry check, so a late attempt removes the entry too. At exactly the expiry time
    // the record is still handed out.
    Pending pending = std::move(found->second);
    pending_.erase(found);
    if (pending.expires < now)
        return std::nullopt;
    return std::move(pending.record);
}

// Counts expired entries too, as long as no add has swept them and no take has removed them.
std::size_t PendingSsoSessions::size() const
{
    const std::scoped_lock lock(mutex_);
    return pending_.size();
}

web::Response create_sso_session(Application& app, web::Request& request)
{
    const Json body = web::json_body(request);
    if (!body.is_object() || !body.contains("PATIENT"))
        return missing_data();
    // The index operator on a const Json needs an existing key, which the contains() check above
    // ensures.
    const Json& patient = body["PATIENT"];
    // The viewer part is optional: when it is absent or empty, the image fields are looked up at
    // the top level of the body. A viewer that holds something other than an object is refused.
    const Json& viewer = text::field(body, "viewer");
    if (!patient.is_object() || (text::truthy(viewer) && !viewer.is_object()))
        return missing_data();

    const ExternalIdentity identity{.patid = as_text(text::field(patient, "PATID")),
                                    .firstname = as_text(with_alternative(patient, "FIRSTNAME", "VORNAME")),
                                    .lastname = as_text(with_alternative(patient, "LASTNAME", "NAME")),
                                    .birthday = as_text(with_alternative(patient, "BIRTHDAY", "GEBURTSDAT"))};
    std::optional<Json> found;
    Json pending;
    try {
        found = app.data_sources.find_patient_for_sso(identity);
        if (found) {
            // A registry patient that matches replaces the one from the source; without a match
            // the source's own record goes on.
            if (auto merged = app.data_sources.find_registry_patient_for_source_patient(*found))
                found = std::move(merged);
        }
        // Takes the optional itself, so a patient not found at all and one that cannot be selected
        // get the same 404. The dereference further down relies on this return.
        if (!is_selectable_patient(found)) {
            logging::warning("VDDS-Login fehlgeschlagen: Patient {} nicht gefunden.",
                             as_text(text::field(patient, "LASTNAME")));
            return web::json_response({{"error", "patient_not_found"},
                                       {"message", "Patient konnte in keiner Datenquelle identifiziert werden."}},
                                      404);
        }
        // Stays inside the try because looking up the requested image queries the data sources
        // again. The account of the API request becomes the one that the browser is logged in as.
        pending = pending_record(app, api_user(request), *found, viewer, body);
    } catch (const ArchiveNotAnsweringError& error) {
        // The patient may well be there: the caller learns which archive did not answer.
        logging::warning("VDDS-Login fehlgeschlagen: {}", error.what());
        return web::json_response({{"error", "archive_not_answering"}, {"message", error.what()}}, 503);
    }
    // Reached only when every lookup has succeeded, so a failed handoff leaves no token behind.
    const std::string token = pending_sessions().add(std::move(pending));
    return web::json_response(
        {{"sso_token", token},
         {"sso_login_url", own_origin(app, request) + request.url_for("auth.sso_login", {{"token", token}})}});
}

web::Response sso_login(Application& app, web::Request& request)
{
    // The patient of whoever used this browser before is never the patient of the handoff.
    clear_active_patient(request.session());
    // This uses up the link: opening it a second time ends below with the same message as an
    // unknown or expired token.
    const std::optional<Json> pending = pending_sessions().take(request.param("token"));
    // An account that was deleted since the handoff logs nobody in.
    const auto user = pending ? app.users.find_by_id(text::to_integer(pending->at("user_id"))) : std::nullopt;
    if (!user) {
        request.flash("Sitzung abgelaufen.", "error");
        return web::redirect(request.url_for("start.index"));
    }
    // The account comes from the handoff and no password is asked for, so the token alone decides
    // who is logged in; the login is not remembered.
    app.login_manager.login_user(request, *user, Remember::no, LoginOrigin::handoff);

    const auto text_of = [&](const char* key) { return as_text(pending->at(key)); };
    const Json& patient_id = pending->at("patient_id");
    // A null id or guid is written as an empty text. Image storage is asked about only for an id
    // that is a string, because get<std::string>() throws for a number; a patient with a numeric
    // id therefore gets false.
    write_active_patient(request.session(),
                         {.id = text::truthy(patient_id) ? text_of("patient_id") : std::string(),
                          .guid = text::truthy(pending->at("patient_guid")) ? text_of("patient_guid") : std::string(),
                          .source = text_of("patient_source"),
                          .source_id = text_of("patient_source_id"),
                          .name = text_of("patient_name"),
                          .cardid = text_of("patient_cardid"),
                          .geburtsdatum = text_of("patient_birthday"),
                          .can_store_images = patient_id.is_string()
                              && app.data_sources.patient_supports_image_storage(patient_id.get<std::string>()),
                          .image_path = text_of("active_image_path"),
                          .image_mmoid = text_of("active_image_mmoid"),
                          .viewer_source = text_of("viewer_source"),
                          .image_refused = pending->at("active_image_refused") == true});

    logging::info("SSO erfolgreich: {} aktiv.", text::to_text(pending->at("patient_name")));
    return web::redirect(request.url_for("untersuchung.index"));
}

} // namespace tavrinox
