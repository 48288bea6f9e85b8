/*
 * Answers practice-management systems with JSON about patients, their recordings and the archives,
 * and with images, thumbnails or a zip of many thumbnails. A patient is found by the archive id,
 * by the fields of `PATIENT` or by an external id within one named archive; images are then asked
 * for by `path`. Handlers that read the archives more than once take the settled reload count
 * first and compare it later, and give up their answer when it has moved. Failures become JSON
 * error codes or HTTP errors, while busy and stale conditions are mostly kept apart from real
 * failures.
 */
#include "blueprints/vdds/routes.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/images/image_conversion.h"
#include "platform/imaging/image.h"
#include "platform/logging/logging.h"
#include "platform/os/spool.h"
#include "platform/text/strings.h"
#include "platform/text/windows_path.h"
#include "platform/web/send_file.h"
#include "platform/zip/writer.h"
#include "services/patient_session/patient_session.h"

namespace tavrinox {
namespace {

// The record keys by which a practice-management system may name a patient of an archive.
const Json default_id_fields = Json::array({"cardid", "karteinummer", "source_id"});

std::string text_of(const Json& value)
{
    return text::text_or(value);
}

// Trimming makes a value of blanks count as missing in the emptiness checks of the callers.
std::string trimmed_text(const Json& value)
{
    return text::trim(text_of(value));
}

// A set object of the request, else an empty one.
Json object_field(const Json& record, std::string_view key)
{
    const Json& value = text::field(record, key);
    return text::truthy(value) ? value : Json::object();
}

// Records carry the birthday under either of two keys. An empty `birthday` also falls through to
// `geburtsdatum`, and the result may itself be empty when neither is set.
Json birthday_of(const Json& record)
{
    const Json& birthday = text::field(record, "birthday");
    return text::truthy(birthday) ? birthday : text::field(record, "geburtsdatum");
}

Json patient_summary(const Json& record)
{
    return {{"id", text::field(record, "id")},
            {"guid", text::field(record, "guid")},
            {"name", text::field(record, "name")},
            {"birthday", birthday_of(record)}};
}

// Without details the list is empty rather than null, so `aufnahmen` can be read as a list in the
// answer.
Json recordings_of(const std::optional<Json>& details)
{
    if (!details)
        return Json::array();
    return text::value_or(text::field(*details, "aufnahmen"), Json::array());
}

// Carries an empty `aufnahmen` beside the error, so a client that reads the list finds one here
// too. `message` is left out when there is nothing to add.
web::Response patient_not_found(const std::string& message = {})
{
    Json answer = {{"error", "patient_not_found"}, {"aufnahmen", Json::array()}};
    if (!message.empty())
        answer["message"] = message;
    return web::json_response(answer, 404);
}

// Finds the patient in one of two ways and lists the recordings. A set `patient_id` wins, and the
// `PATIENT` fields are then ignored; without it those fields are searched. The caller must watch
// the reload count around this, because the search and the listing are separate reads.
web::Response media_images_answer(Application& app, const Json& body)
{
    const Json patient_fields = object_field(body, "PATIENT");
    const Json& patient_id = text::field(body, "patient_id");
    if (text::truthy(patient_id)) {
        const std::string id = text_of(patient_id);
        std::optional<Json> details;
        // An id that fits more than one patient is answered as not found, with the reason in
        // `message`, instead of picking one of them.
        try {
            details = app.data_sources.get_patient_details(id);
        } catch (const AmbiguousError& error) {
            return patient_not_found(error.what());
        }
        // An empty record counts as not found, just like no record.
        if (!details || !text::truthy(*details))
            return patient_not_found();
        // A record without an id of its own gets the one from the request, so the caller can still
        // relate the answer to its question.
        Json summary = patient_summary(*details);
        if (!text::truthy(summary["id"]))
            summary["id"] = patient_id;
        return web::json_response({{"patient", summary}, {"aufnahmen", recordings_of(details)}});
    }

    const auto field_text = [&patient_fields](std::string_view key) {
        return text_of(text::field(patient_fields, key));
    };
    std::optional<Json> patient = app.data_sources.find_patient_for_sso({.patid = field_text("PATID"),
                                                                         .firstname = field_text("FIRSTNAME"),
                                                                         .lastname = field_text("LASTNAME"),
                                                                         .birthday = field_text("BIRTHDAY")});
    // The patient found may belong to a single archive. When the registry knows a merged patient
    // for it, that one takes its place, so that the details below are read by the merged id;
    // otherwise the found one stays.
    if (patient) {
        if (auto merged = app.data_sources.find_registry_patient_for_source_patient(*patient))
            patient = std::move(merged);
    }
    if (!patient)
        return patient_not_found();
    // The summary comes from the patient found and only the recordings from the details. If the
    // details are gone, the patient is still named, with an empty list.
    const auto details = app.data_sources.get_patient_details(text_of(text::field(*patient, "id")));
    return web::json_response({{"patient", patient_summary(*patient)}, {"aufnahmen", recordings_of(details)}});
}

// Wraps `media_images_answer` with the reload check. A changed count replaces even a 404, because
// the patient may have been missed only on account of the reload. The 503 for a silent archive
// returns at once, before that check.
web::Response vdds_media_images(Application& app, web::Request& request)
{
    const Json body = web::json_body(request);
    logging::info("{}", text::dump_json(body, 2, text::NonAscii::escape));
    // The patient is found first and their recordings listed after: a reload in between can re-point an archive,
    // and the answer would list another state's recordings, or none, under the patient's name.
    const std::uint64_t reloads = app.data_sources.settled_reload_count();
    web::Response answer;
    try {
        answer = media_images_answer(app, body);
    } catch (const ArchiveNotAnsweringError& error) {
        // Whether the patient is found or listed, an archive that does not answer is named, never taken for empty.
        return web::json_response(
            {{"error", "archive_not_answering"}, {"message", error.what()}, {"aufnahmen", Json::array()}}, 503);
    }
    if (app.data_sources.reload_count() != reloads)
        return archives_changed_answer();
    return answer;
}

// Lists the configured archives with the keys that `vdds_find_patient` expects in `lookup.source`.
// An archive that is not available is listed too, marked by `available`, and a missing title or
// type is filled with the key.
web::Response vdds_sources(Application& app, web::Request&)
{
    Json sources = Json::array();
    for (const SourcePtr& source : app.data_sources.sources()) {
        const std::string name = source->name();
        sources.push_back({{"key", source->key()},
                           {"title", name.empty() ? source->key() : name},
                           {"type", source->type().empty() ? source->key() : source->type()},
                           {"available", source->is_available()},
                           {"supports_vdds_lookup", true},
                           {"supported_id_fields", default_id_fields}});
    }
    return web::json_response({{"sources", sources}});
}

// Looks up a patient by the number that the calling system uses, in the one archive that the
// request names. `PATID` and `lookup.source` are required and checked in that order, so a request
// lacking both is told of `missing_patid`.
web::Response find_patient_answer(Application& app, const Json& body)
{
    const Json patient_fields = object_field(body, "PATIENT");
    const Json lookup = object_field(body, "lookup");
    const std::string patid = trimmed_text(text::field(patient_fields, "PATID"));
    const std::string pvs = trimmed_text(text::field(patient_fields, "PVS"));
    const std::string prxnr = trimmed_text(text::field(patient_fields, "PRXNR"));
    const std::string source_key = trimmed_text(text::field(lookup, "source"));
    const Json& id_field_value = text::field(lookup, "id_field");
    // Without a stated field the number is compared with `cardid`, the first of the default id
    // fields.
    const std::string id_field = text::trim(text::truthy(id_field_value) ? text_of(id_field_value) : "cardid");

    if (patid.empty())
        return web::json_response({{"found", false}, {"error", "missing_patid"}}, 400);
    if (source_key.empty())
        return web::json_response({{"found", false}, {"error", "missing_source"}}, 400);
    logging::info("VDDS find_patient: PVS={} PRXNR={} PATID={} SOURCE={} FIELD={}", pvs, prxnr, patid, source_key,
                  id_field);

    std::optional<Json> patient;
    // A stale reference must leave this function as it is. Its handler stands first, since the
    // general one below would turn it into a `lookup_failed` with status 500.
    try {
        patient = app.data_sources.find_patient_by_external_id(source_key, patid, id_field);
    } catch (const StaleReferenceError&) {
        throw;
    } catch (const std::exception& error) {
        logging::error("VDDS find_patient Fehler: {}", error.what());
        return web::json_response({{"found", false}, {"error", "lookup_failed"}, {"message", error.what()}}, 500);
    }
    // The identifiers are sent back as they were understood, after trimming, so the caller can
    // match the answer to its own record.
    if (!patient)
        return web::json_response({{"found", false},
                                   {"error", "patient_not_found"},
                                   {"PATIENT", {{"PATID", patid}, {"PVS", pvs}, {"PRXNR", prxnr}}}},
                                  404);
    // From here on the merged patient stands for the one of the single archive, and its id, guid
    // and source are what the caller receives.
    if (auto merged = app.data_sources.find_registry_patient_for_source_patient(*patient))
        patient = std::move(merged);
    const Json& record = *patient;
    // A record that does not state the number of its sources counts as one source.
    const Json& source_count = text::field(record, "source_count");
    return web::json_response({{"found", true},
                               {"patient",
                                {{"id", text::field(record, "id")},
                                 {"guid", text::field(record, "guid")},
                                 {"name", text::field(record, "name")},
                                 {"vorname", text::field(record, "vorname")},
                                 {"nachname", text::field(record, "nachname")},
                                 {"source", text::field(record, "source")},
                                 {"birthday", birthday_of(record)},
                                 {"source_count", record.contains("source_count") ? source_count : Json(1)}}}});
}

// A body that cannot be read is taken as empty and therefore ends as the 400 for a missing
// `PATID`. Any answer, found or not, is dropped when the archives were reloaded meanwhile.
web::Response vdds_find_patient(Application& app, web::Request& request)
{
    // The patient is found in one archive and merged with the others after: a reload in between can re-point an
    // archive, and the answer would name one state's person with another state's id.
    const std::uint64_t reloads = app.data_sources.settled_reload_count();
    web::Response answer = find_patient_answer(app, web::json_body(request, web::UnreadableBody::as_empty));
    if (app.data_sources.reload_count() != reloads)
        return archives_changed_answer();
    return answer;
}

// A missing and an empty `path` are both the caller's fault and end as 400.
std::string required_path(const web::Request& request)
{
    std::string path = request.arg("path").value_or("");
    if (path.empty())
        throw web::HttpError(400);
    return path;
}

web::Response vdds_media_thumbnail(Application& app, web::Request& request)
{
    const ImageResult thumbnail = app.data_sources.get_thumbnail_stream(required_path(request));
    return web::send_file(request, thumbnail.stream, {.mime_type = thumbnail.mimetype});
}

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Reads one image, converts it to the requested format and sends it as an attachment. Reading and
// converting have separate handlers because their failures mean different things: a failed read is
// a server error, a failed conversion a 415.
web::Response vdds_media_image(Application& app, web::Request& request)
{
    const auto t0 = std::chrono::steady_clock::now();
    const std::string path = request.arg("path").value_or("");
    const RequestedFormat format = parse_requested_format(request.arg("format").value_or(""));
    if (path.empty())
        throw web::HttpError(400);
    // A missing image is no concern of the caller here and ends as the generic 500; a path that leaves the archive
    // is refused.
    ImageResult image;
    // The four types listed first are rethrown unchanged, so that code further up can still tell
    // them apart. They must stay ahead of the general handler, which keeps only the message and
    // loses the type.
    try {
        image = app.data_sources.get_image_stream(path, format);
    } catch (const BusyError&) {
        throw;
    } catch (const CapacityError&) {
        throw;
    } catch (const PermissionError&) {
        throw;
    } catch (const StaleReferenceError&) {
        throw;
    } catch (const std::exception& error) {
        throw RuntimeError(error.what());
    }
    const auto t1 = std::chrono::steady_clock::now();
    ImageResult converted;
    // Busy, out of capacity and stale say nothing about the image's format, so they pass through.
    // Other failures are logged and answered as an unsupported media type.
    try {
        converted = convert_image_result(image, format.format);
    } catch (const BusyError&) {
        throw;
    } catch (const CapacityError&) {
        throw;
    } catch (const StaleReferenceError&) {
        throw;
    } catch (const std::exception& error) {
        logging::error("VDDS Bildkonvertierung fehlgeschlagen: {}", error.what());
        throw web::HttpError(415);
    }
    // Both steps are timed apart to show whether the archive or the conversion is slow. With 0.2 s
    // for reading and 0.3 s for converting, the total is 0.5 s; sending is not included.
    const auto t2 = std::chrono::steady_clock::now();
    logging::info("VDDS image timing path={} source={:.3f}s convert={:.3f}s total_pre_send={:.3f}s", path,
                  seconds_between(t0, t1), seconds_between(t1, t2), seconds_between(t0, t2));
    return web::send_file(request, converted.stream,
                          {.mime_type = converted.mimetype,
                           .download_name = converted.filename,
                           .disposition = web::Disposition::attachment});
}

// Longer names of entries defeat common readers, on Windows more so.
constexpr std::size_t max_entry_name_bytes = 200;
// A longer ending is no extension that a numbered name keeps.
constexpr std::size_t longest_entry_extension = 16;

// The last component of a name that the caller chose, made safe to extract on Windows and with common readers:
// never empty, never the manifest's name, and never the name of an earlier entry, letter case aside, as on Windows.
std::string unique_entry_name(std::string_view wanted, std::set<std::string>& used)
{
    std::string name = text::windows_path::file_name(wanted);
    // A drive prefix that is still there is cut, so "C:a.jpg" becomes "a.jpg".
    if (name.size() >= 2 && name[1] == ':')
        name.erase(0, 2);
    // Names that have nothing left after cleaning get a fixed one below, since an entry needs a
    // name.
    name = text::windows_path::safe_file_name(name, max_entry_name_bytes);
    if (name.empty())
        name = "bild.jpg";
    std::string extension = text::windows_path::extension(name);
    if (extension.size() > longest_entry_extension)
        extension.clear();
    // With an overlong ending the extension is empty and the stem is the whole name, so the number
    // goes to the very end.
    const std::string stem = name.substr(0, name.size() - extension.size());
    std::string candidate = name;
    // Counts up until the name is free: a second "bild.jpg" becomes "bild_2.jpg", and
    // "manifest.json" becomes "manifest_2.json". The stem is shortened to make room, for "_2" and
    // ".jpg" to 200 - 2 - 4 = 194 bytes, so the number is never what gets cut off. The comparison
    // is in lower case, while the entry keeps its own spelling.
    for (int n = 2; used.contains(text::lower(candidate)) || text::lower(candidate) == "manifest.json"; ++n) {
        const std::string suffix = fmt::format("_{}", n);
        candidate = text::windows_path::utf8_prefix(stem, max_entry_name_bytes - suffix.size() - extension.size())
            + suffix + extension;
    }
    // The caller must take this lower-case form out again when it gives up the entry.
    used.insert(text::lower(candidate));
    return candidate;
}

// One requested item after trimming. `filename` stays JSON because its type is checked only when
// the item's turn comes.
struct ThumbnailItem {
    std::string mmoid;
    std::string path;
    Json filename;
};

// How long a thumbnail whose archive or memory is busy is asked for again: a busy server is never a missing file.
constexpr std::chrono::seconds busy_thumbnail_patience{120};
// Handed to the decoding budget as the wait between two attempts.
constexpr std::chrono::seconds busy_thumbnail_pause{1};

// Reads one thumbnail and tries again while the server is busy. Other errors leave at once. The
// patience counts anew for each call, so a long list can take far longer than 120 s in total.
ImageResult thumbnail_in_turn(Application& app, const std::string& path)
{
    const auto deadline = std::chrono::steady_clock::now() + busy_thumbnail_patience;
    for (;;) {
        try {
            return app.data_sources.get_thumbnail_stream(path);
        } catch (const BusyError&) {
            // The deadline is looked at only after a failed attempt, so at least one is made, and
            // the last busy error reaches the caller.
            if (std::chrono::steady_clock::now() >= deadline)
                throw;
        }
        // Waiting on the decoding budget, outside the handler, gives other work the chance to
        // return memory before the next attempt.
        imaging::decoding_budget().await_return(busy_thumbnail_pause);
    }
}

// Collects the thumbnails into a zip with a manifest that maps each `mmoid` to its entry name or
// its error. One failing item does not spoil the rest, but a reload of the archives refuses the
// whole answer. Status codes can only be chosen before the stream starts, which is why the checks
// and reads come first.
web::Response vdds_media_thumbnails_bulk(Application& app, web::Request& request)
{
    const Json body = web::json_body(request);
    const Json& items_value = text::field(body, "items");
    const Json items = text::truthy(items_value) ? items_value : Json::array();
    if (!items.is_array())
        return web::json_response({{"error", "items_must_be_list"}}, 400);
    std::vector<ThumbnailItem> wanted;
    for (const Json& item : items) {
        if (!item.is_object())
            throw ValueError("Jedes Element von 'items' muss ein JSON-Objekt sein");
        ThumbnailItem thumbnail{trimmed_text(text::field(item, "mmoid")), trimmed_text(text::field(item, "path")),
                                text::field(item, "filename")};
        // Items without an `mmoid` are dropped silently, since the manifest would have no key for
        // them.
        if (!thumbnail.mmoid.empty())
            wanted.push_back(std::move(thumbnail));
    }
    // A reference from before a save that re-pointed its archive is refused before anything is sent.
    for (const ThumbnailItem& item : wanted) {
        if (!item.path.empty() && !app.data_sources.is_current(item.path))
            return archives_changed_answer();
    }

    // Every thumbnail is read before the first byte is sent, all from the archives as they stood at the start (see
    // the export of the output page): a reload meanwhile refuses the answer. The archive is then sent as it is
    // written, and those that were made in memory wait in a temporary file meanwhile.
    const std::uint64_t reloads = app.data_sources.settled_reload_count();
    Json files = Json::object();
    Json errors = Json::object();
    std::set<std::string> used_names;
    // The entries in the order of the items; one that a later item of its `mmoid` replaced is empty.
    std::vector<std::optional<std::string>> names;
    std::map<std::string, std::size_t> entry_of;
    os::BlobSpool spool;
    for (const ThumbnailItem& item : wanted) {
        // A later item of the same `mmoid` replaces the earlier one whole: its entry, and its member of the manifest.
        files.erase(item.mmoid);
        errors.erase(item.mmoid);
        if (const auto earlier = entry_of.find(item.mmoid); earlier != entry_of.end()) {
            // Giving the name back lets the replacement use it: a repeated item with "a.jpg" gets
            // "a.jpg" again and not "a_2.jpg". The optional is set here, because an index leaves
            // `entry_of` in the same step that empties its name. The earlier entry is gone even if
            // the later item fails.
            used_names.erase(text::lower(*names[earlier->second]));
            names[earlier->second].reset();
            entry_of.erase(earlier);
        }
        if (item.path.empty()) {
            errors[item.mmoid] = "missing_path";
            continue;
        }
        // Only a text or a number can name an entry; a list, an object or `true` is reported as an
        // error. Without a usable `filename` the entry is called after the `mmoid`, so "17" gives
        // "17.jpg".
        const bool names_itself = text::truthy(item.filename);
        if (names_itself && !item.filename.is_string() && !item.filename.is_number()) {
            errors[item.mmoid] = "invalid_filename";
            continue;
        }
        std::optional<ImageResult> thumbnail;
        try {
            thumbnail = thumbnail_in_turn(app, item.path);
        } catch (const NotFoundError&) {
            errors[item.mmoid] = "not_found";
        } catch (const PermissionError&) {
            errors[item.mmoid] = "forbidden";
        } catch (const StaleReferenceError& error) {
            logging::warning("VDDS Bulk-Thumbnails abgebrochen: {}", error.what());
            return archives_changed_answer();
        } catch (const std::exception& error) {
            logging::error("VDDS Bulk Thumbnail Fehler fuer {}: {}", item.mmoid, error.what());
            errors[item.mmoid] = error.what();
        }
        // Checked after each read and before its result is used. A "not_found" noted just above
        // may stem from the reload as well, so the errors gathered are discarded along with the
        // files.
        if (app.data_sources.reload_count() != reloads) {
            logging::warning("VDDS Bulk-Thumbnails abgebrochen: die Datenquellen wurden währenddessen neu geladen");
            return archives_changed_answer();
        }
        if (!thumbnail)
            continue;
        // The index is taken before the name is appended and so points at it. `names` and the
        // spool grow together from here, one element each per thumbnail.
        entry_of[item.mmoid] = names.size();
        names.emplace_back(unique_entry_name(names_itself ? text_of(item.filename) : item.mmoid + ".jpg", used_names));
        files[item.mmoid] = *names.back();
        // The spool keeps the content of replaced entries too, which holds its positions in step
        // with `names`.
        spool.add(std::move(thumbnail->stream));
    }
    // The lambda owns the names, the contents and the finished manifest, and refers to nothing
    // local to this handler, because it may run after the handler has returned.
    auto stream = [names = std::move(names), contents = spool.finish(),
                   manifest = text::dump_json({{"files", files}, {"errors", errors}}, 2)](web::BodyStream& out) {
        zip::Writer writer({}, [&out](std::string_view piece) { out.write(piece); });
        for (std::size_t index = 0; index < names.size(); ++index) {
            // An emptied name marks an entry that was replaced; its content is skipped.
            if (names[index])
                writer.add(*names[index], contents[index]);
        }
        // The manifest can use its name freely because `unique_entry_name` never hands it out.
        // Finishing comes last, as a zip ends with its directory and cannot be read without it.
        writer.add("manifest.json", os::Blob(manifest));
        writer.finish();
    };
    return web::send_stream(std::move(stream),
                            {.mime_type = "application/zip",
                             .download_name = "vdds_thumbnails.zip",
                             .disposition = web::Disposition::attachment});
}

} // namespace

// The whole group is guarded by the API key instead of a login, and cross-site requests are
// allowed for it.
web::RouteGroup vdds_bp(Application& app)
{
    web::RouteGroup group{"vdds", {require_api_key(app)}, web::CrossSite::allow};
    group.post("/api/media/images", "vdds_media_images", with(app, vdds_media_images));
    group.get("/api/sources", "vdds_sources", with(app, vdds_sources));
    group.post("/api/find_patient", "vdds_find_patient", with(app, vdds_find_patient));
    group.get("/api/media/thumbnail", "vdds_media_thumbnail", with(app, vdds_media_thumbnail));
    group.get("/api/media/image", "vdds_media_image", with(app, vdds_media_image));
    group.post("/api/media/thumbnails", "vdds_media_thumbnails_bulk", with(app, vdds_media_thumbnails_bulk));
    return group;
}

} // namespace tavrinox
