#include "blueprints/application.h"

#include "platform/os/files.h"

namespace tavrinox {

std::vector<jinja::Loader> template_loaders(const os::Path& program_folder, const BuildData& build)
{
    std::vector<jinja::Loader> loaders;
    if (const os::Path folder = program_folder / "templates"; std::filesystem::is_directory(folder))
        loaders.push_back(jinja::directory_loader(folder));
    loaders.push_back(jinja::map_loader(build.templates));
    return loaders;
}

Application::Application(ConfigStore& config_store, SourceTypes source_types, const BuildData& build)
    : config(config_store)
    , static_folder(paths().PROJECT_ROOT / "static")
    , templates(template_loaders(paths().PROJECT_ROOT, build))
    , users(paths().ORVANIS_4_WEB_DIR / "users.db")
    , login_manager(config, users)
    , data_sources(std::move(source_types), config.current()->section("DATA_SOURCES"), paths().DATA_SOURCE_CACHE_DIR)
    , router([this] { return config.current()->secret_key(); })
{
}

Json Application::template_context(web::Request& request) const
{
    Json context = Json::object();
    for (const ContextProcessor& processor : context_processors)
        context.update(processor(request));
    return context;
}

} // namespace tavrinox
