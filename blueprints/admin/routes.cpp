/*
 * Builds the group of administration routes, tying each address to its handler with the
 * application bound in and the administrator's guard in front. A new route needs that guard in its
 * own list, as the group does not add it.
 */
#include "blueprints/admin/routes.h"

#include "blueprints/admin/handlers.h"

namespace tavrinox {

web::RouteGroup admin_bp(Application& app)
{
    // Made once and shared by all the routes below.
    const web::Guard admin = admin_required(app);
    web::RouteGroup group{"admin"};
    // The one route with two guards; the login guard is listed ahead of the administrator's.
    group.get("/users", "user_management", with(app, user_management), {login_required(app), admin});
    // This deletes on a GET, which a mere link can trigger, so it sets a cross-site rule of its
    // own instead of the default.
    group.get("/users/delete/<int:user_id>", "delete_user", with(app, delete_user), {admin},
              web::CrossSite::refuse_all);
    group.post("/users/save", "save_user", with(app, save_user), {admin});
    group.get("/users/get/<int:user_id>", "get_user", with(app, get_user), {admin});
    group.get("/settings", "settings", with(app, settings), {admin});
    group.post("/settings/save", "save_settings", with(app, save_settings), {admin});
    group.get("/api/browse", "browse_directory", with(app, browse_directory), {admin});
    group.get("/api/generate_secret", "generate_secret", with(app, generate_secret), {admin});
    group.post("/api/data_sources/save", "save_data_sources", with(app, save_data_sources), {admin});
    // The name in angle brackets must stay the one that the handlers read with
    // request.param("source_key").
    group.post("/api/data_sources/test/<source_key>", "test_data_source", with(app, test_data_source), {admin});
    group.post("/api/data_sources/validate/<source_key>", "validate_data_source", with(app, validate_data_source),
               {admin});
    group.post("/generate_api_key/<int:user_id>", "admin_generate_key", with(app, admin_generate_key), {admin});
    group.post("/api/mail/test", "test_mail", with(app, test_mail), {admin});
    return group;
}

} // namespace tavrinox
