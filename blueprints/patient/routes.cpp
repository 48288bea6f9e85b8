#include "blueprints/patient/routes.h"

#include "core/images/dicom_wrapping.h"
#include "core/images/image_conversion.h"
#include "platform/imaging/image.h"
#include "platform/logging/logging.h"
#include "platform/text/json.h"
#include "platform/text/strings.h"
#include "platform/web/send_file.h"
#include "services/data_sources/registry/registry.h"
#include "services/data_sources/source/records.h"
#include "services/patient_session/patient_session.h"

namespace tavrinox {
namespace {

constexpr int search_limit = 20;
// A JSON list of the names of the archives that did not answer a search.
constexpr const char* unanswered_archives_header = "X-Archives-Not-Answering";
constexpr int prefetch_days = 365;

std::string required_path(const web::Request& request)
{
    std::string path = request.arg("path").value_or("");
    if (path.empty())
        throw web::HttpError(400, "Pfad fehlt");
    return path;
}

// Sends an image as it is, inline, under its own name when it has one. The browser keeps it only with a validator
// and asks again each time, so that the answer follows the archive.
web::Response send_image(const web::Request& request, const ImageResult& image, const std::string& filename)
{
    return web::send_file(
        request, image.stream,
        {.mime_type = image.mimetype, .download_name = filename, .etag = web::content_etag(image.stream)});
}

// The patient is neither shown nor taken as missing: the page says which archive did not answer.
web::Response archive_not_answering(const ArchiveNotAnsweringError& error)
{
    return web::json_response({{"error", error.what()}}, 503);
}

Json array_of(std::vector<Json> values)
{
    Json array = Json::array();
    for (Json& value : values)
        array.push_back(std::move(value));
    return array;
}

web::Response index(Application& app, web::Request& request)
{
    const std::string query = text::trim(request.arg("q").value_or(""));
    if (request.header("X-Requested-With") == "XMLHttpRequest") {
        PatientSearch search = app.data_sources.search_patients(query, search_limit);
        logging::info("Patientenliste geladen: {} Einträge", search.patients.size());
        app.data_sources.prefetch_patient_details(search.patients, search_limit);
        web::Response answer = web::json_response(array_of(std::move(search.patients)));
        // An archive that did not answer is not empty: the page says whose patients may be missing.
        if (!search.unanswered.empty())
            answer.headers.set(unanswered_archives_header,
                               text::dump_json(Json(search.unanswered), -1, text::NonAscii::escape));
        return answer;
    }

    const auto active = get_current_active_patient(request.session(), app.data_sources);
    return render_page(app, request, "patient.html",
                       {{"active_tab", "patient"},
                        {"patients", Json::array()},
                        {"readonly", true},
                        {"active_patient_js", active.value_or(nullptr)}});
}

web::Response patient_details_api(Application& app, web::Request& request)
{
    std::optional<Json> patient;
    try {
        patient = app.data_sources.get_patient_details(request.param("patient_id"));
    } catch (const AmbiguousError& error) {
        return web::json_response({{"error", error.what()}}, 404);
    } catch (const ArchiveNotAnsweringError& error) {
        return archive_not_answering(error);
    }
    if (!patient || !text::truthy(*patient))
        return web::json_response({{"error", "Patient nicht gefunden"}}, 404);
    return web::json_response(*patient);
}

web::Response get_thumbnail(Application& app, web::Request& request)
{
    const std::string path = required_path(request);
    try {
        return send_image(request, app.data_sources.get_thumbnail_stream(path), {});
    } catch (const NotFoundError&) {
        return web::send_from_directory(request, app.static_folder, placeholder_thumbnail, {.mime_type = "image/png"});
    } catch (const PermissionError&) {
        throw;
    } catch (const BusyError&) {
        throw;
    } catch (const StaleReferenceError&) {
        throw;
    } catch (const std::exception& error) {
        // An archive that is down fails each picture of a gallery: one line each, and the page goes on.
        logging::error("Thumbnail Fehler: {}", error.what());
        throw web::HttpError(500);
    }
}

web::Response viewer_capabilities_api(Application& app, web::Request& request)
{
    return web::json_response(app.data_sources.get_viewer_capabilities(required_path(request)));
}

struct ViewerDicom {
    ImageResult image;
    // Made here from the source's image, so that no requested format applies to it any more.
    bool is_wrapped = false;
};

// The patient that a wrapped image names: the selected one, whose recording it must be; nothing when it is not.
// Without a selected patient the wrapper's own fallback names stay. The receiving archive files the image by its
// Patient ID alone, so that is one that names this person, never one of our ids, which change with the settings.
std::optional<DicomPatient> owner_of_wrapped_image(Application& app, const web::Request& request,
                                                   const std::string& path)
{
    const auto active = read_active_patient(request.session());
    if (!active)
        return DicomPatient{};
    const auto details = active->id.empty() ? std::nullopt : app.data_sources.get_patient_details(active->id);
    if (!details || !std::ranges::binary_search(recording_references(*details), unbound_text(path))) {
        logging::warning("DICOM-Ausgabe verweigert: {} ist keine Aufnahme des ausgewählten Patienten {}", path,
                         active->id);
        return std::nullopt;
    }
    DicomPatient owner;
    if (const std::string name = patient_display_name(*details); !name.empty())
        owner.name = name;
    owner.id = app.data_sources.receiver_patient_id(*details);
    return owner;
}

struct RawImageRequest {
    RequestedFormat format;
    ViewerStream stream;
    DicomVariant variant;
};

// The words "format", "viewer" (or else "mode") and "variant". The original DICOM is asked for by the format
// "dicom" as it stands, or by the viewer "dicom"; any other word for DICOM is a conversion of the image.
RawImageRequest parse_raw_image_request(const web::Request& request)
{
    const std::string format = text::ascii_lower(request.arg("format").value_or(""));
    std::string mode = text::ascii_lower(request.arg("viewer").value_or(""));
    if (mode.empty())
        mode = text::ascii_lower(request.arg("mode").value_or(""));
    return {.format = parse_requested_format(format),
            .stream = format == "dicom" || mode == "dicom" ? ViewerStream::original_dicom : ViewerStream::image,
            .variant = parse_dicom_variant(request.arg("variant").value_or(""))};
}

// The image that a viewer asked for as DICOM. A source that keeps no DICOM original gives its image, which
// goes out wrapped as a DICOM file that names the patient whose recording it is. Nothing when that is not the
// selected patient; StaleReferenceError when the archives were reloaded meanwhile.
std::optional<ViewerDicom> dicom_for_viewer(Application& app, const web::Request& request, const std::string& path,
                                            DicomVariant variant)
{
    // Without an original that it may hand out, the image below stands in for it.
    // NOLINTBEGIN(bugprone-empty-catch)
    try {
        return ViewerDicom{app.data_sources.get_original_dicom_stream(path, variant)};
    } catch (const NotFoundError&) {
    } catch (const PermissionError&) {
    } catch (const NotImplementedError&) {
    }
    // NOLINTEND(bugprone-empty-catch)
    // A source may return its stored format whatever it is asked for, so the PNG is made here. An image that does
    // not exist is not found, whoever is selected. The image and the name must come from one state of the archives:
    // a reload between them can re-point the archive to another person under the same reference.
    const std::uint64_t reloads = app.data_sources.settled_reload_count();
    const ImageResult png = convert_image_result(
        app.data_sources.get_image_stream(path, {.stated = true, .format = TargetFormat::png}), TargetFormat::png);
    const auto patient = owner_of_wrapped_image(app, request, path);
    if (!patient)
        return std::nullopt;
    if (app.data_sources.reload_count() != reloads)
        throw StaleReferenceError("Die Datenquellen wurden währenddessen neu geladen");
    return ViewerDicom{stream_result(imaging::keep_in_decoding_budget(convert_image_to_dicom(png.stream, *patient)),
                                     "application/dicom", "export.dcm"),
                       true};
}

web::Response get_dicom_raw(Application& app, web::Request& request)
{
    const std::string path = required_path(request);
    const RawImageRequest wanted = parse_raw_image_request(request);

    try {
        ImageResult image;
        std::optional<TargetFormat> target = wanted.format.format;
        if (wanted.stream == ViewerStream::original_dicom) {
            std::optional<ViewerDicom> dicom = dicom_for_viewer(app, request, path, wanted.variant);
            if (!dicom)
                return patient_changed_response();
            image = std::move(dicom->image);
            if (dicom->is_wrapped)
                target.reset();
        } else {
            image = app.data_sources.get_image_stream(path, wanted.format);
        }
        const ImageResult converted = convert_image_result(image, target);
        return send_image(request, converted, converted.filename);
    } catch (const NotFoundError&) {
        throw;
    } catch (const PermissionError&) {
        throw;
    } catch (const BusyError&) {
        throw;
    } catch (const CapacityError& error) {
        return web::json_response({{"error", "image_too_large"}, {"message", error.what()}}, 413);
    } catch (const StaleReferenceError&) {
        throw;
    } catch (const std::exception& error) {
        logging::error("Bildausgabe Fehler: {}", error.what());
        return web::json_response({{"error", std::string("Bild konnte nicht verarbeitet werden: ") + error.what()}},
                                  500);
    }
}

web::Response get_dicom_metadata(Application& app, web::Request& request)
{
    const std::string path = request.arg("path").value_or("");
    if (path.empty())
        return web::json_response({{"error", "Kein Pfad angegeben"}}, 400);
    try {
        return web::json_response(app.data_sources.get_metadata(path));
    } catch (const NotFoundError&) {
        return web::json_response({{"error", "Datei konnte nicht gefunden werden"}}, 404);
    } catch (const PermissionError&) {
        throw;
    } catch (const BusyError&) {
        throw;
    } catch (const StaleReferenceError&) {
        throw;
    } catch (const std::exception& error) {
        logging::error("Metadata Fehler: {}", error.what());
        return web::json_response({{"error", std::string("Datei konnte nicht gelesen werden: ") + error.what()}}, 500);
    }
}

void select_patient(Application& app, web::Request& request, const Json& patient)
{
    select_active_patient(request.session(), app.data_sources, patient);
    remember_recent_patient(request.session(), current_user(app, request).id, patient);
}

} // namespace

web::Response open_recent_patient(Application& app, web::Request& request)
{
    // An entry from before a save that re-pointed one of the patient's archives opens nobody, and leaves the list.
    // The link is followed as a page, which cannot reload: it leads to the search, where the patient is found again.
    if (!app.data_sources.is_current(request.param("patient_id"))) {
        clear_active_patient(request.session());
        forget_recent_patient(request.session(), current_user(app, request).id, request.param("patient_id"));
        request.flash(ARCHIVES_CHANGED_MESSAGE, LASTING_FLASH);
        return web::redirect(request.url_for("patient.index"));
    }
    std::optional<Json> patient;
    std::string refusal = "Patient konnte nicht gefunden werden.";
    try {
        patient = app.data_sources.get_patient_details(request.param("patient_id"));
    } catch (const AmbiguousError& error) {
        refusal = error.what();
    } catch (const ArchiveNotAnsweringError& error) {
        refusal = error.what();
    }
    if (!is_selectable_patient(patient)) {
        // The patient who was open before must not stay selected in place of the one asked for.
        clear_active_patient(request.session());
        request.flash(refusal, "error");
        return web::redirect(request.url_for("start.index"));
    }
    select_patient(app, request, *patient);
    return web::redirect(request.url_for("untersuchung.index"));
}

namespace {

web::Response set_active_patient(Application& app, web::Request& request)
{
    const Json page_record = web::json_body(request);
    if (!page_record.is_object())
        throw ValueError("Der Patient muss ein JSON-Objekt sein");
    // The page's copy of the record may be older than the archives, whose names and GUID go with the id now.
    const Json& id = text::field(page_record, "id");
    std::optional<Json> patient;
    std::string refusal = "Patient nicht gefunden";
    try {
        patient = text::truthy(id) ? app.data_sources.get_patient_details(text::to_text(id)) : std::nullopt;
    } catch (const AmbiguousError& error) {
        refusal = error.what();
    } catch (const ArchiveNotAnsweringError& error) {
        // The patient who was open before must not stay selected in place of the one asked for.
        clear_active_patient(request.session());
        return archive_not_answering(error);
    }
    if (!is_selectable_patient(patient)) {
        clear_active_patient(request.session());
        return web::json_response({{"error", refusal}}, 404);
    }
    select_patient(app, request, *patient);
    app.data_sources.prefetch_recent_image_metadata(text::to_text(id), prefetch_days);
    return web::json_response({{"status", "success"}});
}

web::Response logout_patient_api(Application&, web::Request& request)
{
    clear_active_patient(request.session());
    return web::json_response({{"status", "success"}, {"redirect", request.url_for("start.index")}});
}

web::Response get_active_patient_images(Application& app, web::Request& request)
{
    const auto active = read_active_patient(request.session());
    // A page that was made for a patient asks for that patient's recordings and no one else's.
    if (const auto page_patient = request.arg("patient_id");
        page_patient && !is_selected_patient(request.session(), *page_patient))
        return patient_changed_response();
    if (!active || active->id.empty())
        return web::json_response({{"aufnahmen", Json::array()}});
    std::optional<Json> patient;
    try {
        patient = app.data_sources.get_patient_details(active->id);
    } catch (const ArchiveNotAnsweringError& error) {
        return archive_not_answering(error);
    }
    if (!patient || !text::truthy(*patient))
        return web::json_response({{"aufnahmen", Json::array()}});
    return web::json_response({{"aufnahmen", text::field_or(*patient, "aufnahmen", Json::array())}});
}

web::Response galerie(Application& app, web::Request& request)
{
    return render_page(app, request, "patient_galerie.html", {{"active_tab", "patient"}});
}

} // namespace

web::RouteGroup patient_bp(Application& app)
{
    web::RouteGroup group{"patient", {login_required(app)}};
    group.get("/", "index", with(app, index));
    group.get("/api/details/<path:patient_id>", "patient_details_api", with(app, patient_details_api));
    group.get("/api/thumbnail", "get_thumbnail", with(app, get_thumbnail));
    group.get("/api/viewer_capabilities", "viewer_capabilities_api", with(app, viewer_capabilities_api));
    group.get("/api/get_dicom_raw", "get_dicom_raw", with(app, get_dicom_raw));
    group.get("/recent/open/<path:patient_id>", "open_recent_patient", with(app, open_recent_patient), {},
              web::CrossSite::refuse_all);
    group.post("/api/set_active_patient", "set_active_patient", with(app, set_active_patient));
    group.post("/api/logout_patient", "logout_patient_api", with(app, logout_patient_api));
    group.get("/api/get_active_patient_images", "get_active_patient_images", with(app, get_active_patient_images));
    group.get("/api/get_dicom_metadata", "get_dicom_metadata", with(app, get_dicom_metadata));
    group.get("/galerie", "galerie", with(app, galerie), {patient_selected_required(app.data_sources)});
    return group;
}

} // namespace tavrinox
