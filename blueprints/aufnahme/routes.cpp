#include "blueprints/aufnahme/routes.h"

#include "core/helper/upload_limits.h"
#include "platform/logging/logging.h"
#include "platform/text/strings.h"

namespace tavrinox {
namespace {

web::Response index(Application& app, web::Request& request)
{
    return render_page(app, request, "aufnahme.html", {{"active_tab", "aufnahme"}});
}

std::string session_text(const web::Request& request, const std::string& key)
{
    return text::text_or(request.session().get(key));
}

web::Response write_targets(Application& app, web::Request& request)
{
    Json targets = Json::array();
    for (const WriteTarget& target :
         app.data_sources.get_writable_patient_sources(session_text(request, "active_patient_id")))
        targets.push_back(target);
    return web::json_response({{"targets", targets}});
}

// What the session knows of the selected patient, for the archive that stores the image.
Json import_metadata(const web::Request& request)
{
    const web::Session& session = request.session();
    const auto value = [&session](const std::string& key) {
        return session.contains(key) ? session.get(key) : Json(nullptr);
    };
    return {{"patient_guid", value("active_patient_guid")},
            {"patient_name", value("active_patient_name")},
            {"patient_cardid", value("active_patient_cardid")},
            {"patient_birthdate", value("active_patient_geburtsdatum")}};
}

web::Response upload_files(Application& app, web::Request& request)
{
    const std::string patient_id = session_text(request, "active_patient_id");
    if (patient_id.empty())
        return web::json_response({{"error", "Kein Patient ausgewählt"}}, 400);
    const web::UploadedFile* file = request.file("file");
    if (!file || file->filename.empty())
        return web::json_response({{"error", "Keine Datei"}}, 400);
    if (auto refusal = upload_size_refusal(file->content))
        return web::json_response({{"error", "image_too_large"}, {"message", std::move(*refusal)}}, 400);
    const std::string source = request.form("source").value_or("");
    try {
        return web::json_response(app.data_sources.store_image_for_patient(patient_id, {file->filename, file->content},
                                                                           import_metadata(request), source));
    } catch (const NotImplementedError&) {
        return web::json_response(
            {{"error", "not_supported"}, {"message", "Diese Datenquelle unterstützt keinen Bildimport."}}, 400);
    } catch (const BusyError& error) {
        return web::json_response({{"error", "busy"}, {"message", error.what()}}, 503);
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
    web::RouteGroup group{"aufnahme", {login_required(app), patient_selected_required()}};
    group.get("/", "index", with(app, index));
    group.get("/api/write_targets", "write_targets", with(app, write_targets));
    group.post("/api/upload", "upload_files", with(app, upload_files));
    group.limit_body("upload_files", max_upload_size);
    return group;
}

} // namespace tavrinox
