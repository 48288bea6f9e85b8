#include "blueprints/untersuchung/routes.h"

namespace tavrinox {
namespace {

web::Response index(Application& app, web::Request& request)
{
    const web::Session& session = request.session();
    return render_page(app, request, "untersuchung.html",
                       {{"active_tab", "untersuchung"},
                        {"patient_name", text::field_or(session.data(), "active_patient_name", "Kein Patient")},
                        {"patient_geburtsdatum", text::field_or(session.data(), "active_patient_geburtsdatum", "")},
                        {"patient_cardid", text::field_or(session.data(), "active_patient_cardid", "")},
                        {"image_path", session.get("active_image_path")}});
}

} // namespace

web::RouteGroup untersuchung_bp(Application& app)
{
    web::RouteGroup group{"untersuchung", {login_required(app), patient_selected_required()}};
    group.get("/", "index", with(app, index));
    return group;
}

} // namespace tavrinox
