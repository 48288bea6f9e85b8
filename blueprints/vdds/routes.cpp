#include "blueprints/vdds/routes.h"

namespace tavrinox {

// The routes are mounted with their guard; their work is still to be built.
web::RouteGroup vdds_bp(Application& app)
{
    const web::Handler pending = with(app, not_built);
    web::RouteGroup group{"vdds", {require_api_key(app)}};
    group.post("/api/media/images", "vdds_media_images", pending);
    group.get("/api/sources", "vdds_sources", pending);
    group.post("/api/find_patient", "vdds_find_patient", pending);
    group.get("/api/media/thumbnail", "vdds_media_thumbnail", pending);
    group.get("/api/media/image", "vdds_media_image", pending);
    group.post("/api/media/thumbnails", "vdds_media_thumbnails_bulk", pending);
    return group;
}

} // namespace tavrinox
