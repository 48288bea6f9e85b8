#include "blueprints/aufnahme/routes.h"

#include "core/images/upload_limits.h"
#include "platform/imaging/image.h"
#include "platform/logging/logging.h"
#include "platform/text/strings.h"
#include "services/patient_session/patient_session.h"

namespace tavrinox {
namespace {

web::Response index(Application& app, web::Request& request)
{
    return render_page(app, request, "aufnahme.html", {{"active_tab", "aufnahme"}});
}

// The selected patient; the group's guard has made sure that there is one.
ActivePatient selected_patient(const web::Request& request)
{
    return read_active_patient(request.session()).value();
}

web::Response write_targets(Application& app, web::Request& request)
{
    if (const auto page_patient = request.arg("patient_id");
        page_patient && !is_selected_patient(request.session(), *page_patient))
        return patient_changed_response();
    Json targets = Json::array();
    for (const WriteTarget& target : app.data_sources.get_writable_patient_sources(selected_patient(request).id))
        targets.push_back(target);
    return web::json_response({{"targets", targets}});
}

// What the session knows of the selected patient, for the archive that stores the image.
Json import_metadata(const ActivePatient& patient)
{
    const auto value = [](const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); };
    return {{"patient_guid", value(patient.guid)},
            {"patient_name", value(patient.name)},
            {"patient_cardid", value(patient.cardid)},
            {"patient_birthdate", value(patient.geburtsdatum)}};
}

web::Response upload_files(Application& app, web::Request& request)
{
    const ActivePatient patient = selected_patient(request);
    const std::string& patient_id = patient.id;
    if (patient_id.empty())
        return web::json_response({{"error", "Kein Patient ausgewählt"}}, 400);
    // The page names the patient it shows; another tab may have selected someone else since.
    if (!is_selected_patient(request.session(), request.form("patient_id").value_or("")))
        return patient_changed_response();
    const web::UploadedFile* file = request.file("file");
    if (!file || file->filename.empty())
        return web::json_response({{"error", "Keine Datei"}}, 400);
    if (auto refusal = upload_size_refusal(file->content))
        return web::json_response({{"error", "image_too_large"}, {"message", std::move(*refusal)}}, 400);
    // Checking the upload and storing it are one piece of work, admitted with room for its peak.
    MemoryBudget::Lease room;
    try {
        room = imaging::decoding_budget().admit(upload_peak_bytes(file->content));
        check_upload_decodes(file->content, file->filename);
    } catch (const CapacityError& error) {
        return web::json_response({{"error", "image_too_large"}, {"message", error.what()}}, 400);
    } catch (const BusyError& error) {
        return web::json_response({{"error", "busy"}, {"message", error.what()}}, 503);
    } catch (const std::exception& error) {
        logging::warning("Upload abgelehnt, {} ist kein lesbares Bild: {}", file->filename, error.what());
        return web::json_response({{"error", "upload_failed"},
                                   {"message", fmt::format("Die Datei ist kein lesbares Bild: {}", error.what())}},
                                  400);
    }
    const std::string source = request.form("source").value_or("");
    // The name of the target's record as the page showed it.
    const std::string shown_name = request.form("target_name").value_or("");
    // While the server stops, an image whose answer may not reach the page is not filed: the user would file it again.
    if (!request.promise_answer())
        throw web::HttpError(503);
    try {
        return web::json_response(app.data_sources.store_image_for_patient(
            patient_id, {file->filename, file->content}, import_metadata(patient), source, shown_name));
    } catch (const WriteTargetChangedError& error) {
        logging::warning("Upload verweigert: {}", error.what());
        return patient_changed_response();
    } catch (const NotImplementedError&) {
        return web::json_response(
            {{"error", "not_supported"}, {"message", "Diese Datenquelle unterstützt keinen Bildimport."}}, 400);
    } catch (const CapacityError& error) {
        return web::json_response({{"error", "image_too_large"}, {"message", error.what()}}, 400);
    } catch (const BusyError& error) {
        return web::json_response({{"error", "busy"}, {"message", error.what()}}, 503);
    } catch (const StaleReferenceError& error) {
        logging::warning("Upload verweigert: {}", error.what());
        return archives_changed_answer();
    } catch (const std::exception& error) {
        logging::error("Upload fehlgeschlagen: {}", error.what());
        return web::json_response({{"error", "upload_failed"}, {"message", error.what()}}, 500);
    }
}

// One image or scan from a camera or a sensor, DICOM volumes included.
constexpr std::uint64_t max_upload_size = std::uint64_t{2} << 30;

} // namespace

web::RouteGroup aufnahme_bp(Application& app)
{
    web::RouteGroup group{"aufnahme", {login_required(app), patient_selected_required(app.data_sources)}};
    group.get("/", "index", with(app, index));
    group.get("/api/write_targets", "write_targets", with(app, write_targets));
    group.post("/api/upload", "upload_files", with(app, upload_files));
    group.limit_body("upload_files", max_upload_size);
    return group;
}

} // namespace tavrinox
