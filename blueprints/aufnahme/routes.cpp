#include "blueprints/aufnahme/routes.h"

namespace tavrinox {

// The routes are mounted with their guards; their work is still to be built.
web::RouteGroup aufnahme_bp(Application& app)
{
    const web::Handler pending = with(app, not_built);
    web::RouteGroup group{"aufnahme", {login_required(app), patient_selected_required()}};
    group.get("/", "index", pending);
    group.get("/api/write_targets", "write_targets", pending);
    group.post("/api/upload", "upload_files", pending);
    return group;
}

} // namespace tavrinox
