/*
 * Serves the examination page with the selected patient's image path and whether it was refused,
 * both read from the session.
 */
#include "blueprints/untersuchung/routes.h"

#include "services/patient_session/patient_session.h"

namespace tavrinox {
namespace {

web::Response index(Application& app, web::Request& request)
{
    // Behind the guard, so a patient is selected.
    const ActivePatient patient = read_active_patient(request.session()).value();
    return render_page(
        app, request, "untersuchung.html",
        {{"active_tab", "untersuchung"}, {"image_path", patient.image_path}, {"image_refused", patient.image_refused}});
}

} // namespace

web::RouteGroup untersuchung_bp(Application& app)
{
    // The second guard is what lets `index` call `value()` without a check of its own.
    web::RouteGroup group{"untersuchung", {login_required(app), patient_selected_required(app.data_sources)}};
    group.get("/", "index", with(app, index));
    return group;
}

} // namespace tavrinox
