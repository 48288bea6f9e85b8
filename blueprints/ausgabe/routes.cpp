#include "blueprints/ausgabe/routes.h"

namespace tavrinox {

// The routes are mounted with their guards; their work is still to be built.
web::RouteGroup ausgabe_bp(Application& app)
{
    const web::Handler pending = with(app, not_built);
    web::RouteGroup group{"ausgabe", {login_required(app), patient_selected_required()}};
    group.get("/", "index", pending);
    group.post("/api/generate-password", "generate_password", pending);
    group.post("/api/export-zip", "export_zip", pending);
    group.post("/api/send-mail", "send_export_mail", pending);
    return group;
}

} // namespace tavrinox
