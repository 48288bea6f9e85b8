/*
 * Renders the start page from the session's recent patients and the active one, and registers the
 * link that reopens a recent patient. Both routes sit behind the login guard, and the second is
 * handled by the patient blueprint's function.
 */
#include "blueprints/start/routes.h"

#include "blueprints/patient/routes.h"
#include "services/patient_session/patient_session.h"

namespace tavrinox {
namespace {

web::Response index(Application& app, web::Request& request)
{
    const User& user = current_user(app, request);
    Json recent = Json::array();
    for (Json& entry : get_recent_patients(request.session(), user.id))
        recent.push_back(std::move(entry));
    // Without an active patient the template receives null.
    const auto active = get_current_active_patient(request.session(), app.data_sources);
    const bool mail_enabled = app.config.current()->mail_enabled();
    return render_page(app, request, "start.html",
                       {{"active_tab", "start"},
                        {"recent_patients", recent},
                        {"current_active_patient", active.value_or(nullptr)},
                        {"mail_enabled", mail_enabled}});
}

} // namespace

web::RouteGroup start_bp(Application& app)
{
    web::RouteGroup group{"start", {login_required(app)}};
    group.get("/", "index", with(app, index));
    // Opening a patient changes the session although it is a GET, so cross-site requests are
    // refused here.
    group.get("/activate_recent_patient/<path:patient_id>", "activate_recent_patient", with(app, open_recent_patient),
              {}, web::CrossSite::refuse_all);
    return group;
}

} // namespace tavrinox
