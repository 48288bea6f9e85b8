#include "blueprints/admin/routes.h"

namespace tavrinox {

// The routes are mounted with their guards; their work is still to be built.
web::RouteGroup admin_bp(Application& app)
{
    const web::Handler pending = with(app, not_built);
    web::RouteGroup group{"admin"};
    group.get("/users", "user_management", pending, {login_required(app), admin_required(app)});
    group.get("/users/delete/<int:user_id>", "delete_user", pending, {admin_required(app)});
    group.post("/users/save", "save_user", pending, {admin_required(app)});
    group.get("/users/get/<int:user_id>", "get_user", pending, {admin_required(app)});
    group.get("/settings", "settings", pending, {admin_required(app)});
    group.post("/settings/save", "save_settings", pending, {admin_required(app)});
    group.get("/api/browse", "browse_directory", pending, {admin_required(app)});
    group.get("/api/generate_secret", "generate_secret", pending, {admin_required(app)});
    group.post("/api/data_sources/save", "save_data_sources", pending, {admin_required(app)});
    group.post("/api/data_sources/test/<source_key>", "test_data_source", pending, {admin_required(app)});
    group.post("/api/data_sources/validate/<source_key>", "validate_data_source", pending, {admin_required(app)});
    group.post("/generate_api_key/<int:user_id>", "admin_generate_key", pending, {admin_required(app)});
    group.post("/api/mail/test", "test_mail", pending, {admin_required(app)});
    return group;
}

} // namespace tavrinox
