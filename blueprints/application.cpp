#include "blueprints/application.h"

namespace tavrinox {

Application::Application(ConfigStore& config_store, SourceTypes source_types)
    : config(config_store)
    , static_folder(paths().PROJECT_ROOT / "static")
    , users(paths().ORVANIS_4_WEB_DIR / "users.db")
    , login_manager(config, users)
    , data_sources(std::move(source_types), config.current()->section("DATA_SOURCES"), paths().DATA_SOURCE_CACHE_DIR)
    , router([this] { return config.current()->secret_key(); })
{
}

} // namespace tavrinox
