#include "apps/main/app.h"

#include <algorithm>

#include "blueprints/admin/routes.h"
#include "blueprints/aufnahme/routes.h"
#include "blueprints/ausgabe/routes.h"
#include "blueprints/auth/routes.h"
#include "blueprints/base/routes.h"
#include "blueprints/patient/routes.h"
#include "blueprints/start/routes.h"
#include "blueprints/untersuchung/routes.h"
#include "blueprints/vdds/routes.h"
#include "blueprints/volume/routes.h"
#include "platform/crypto/random.h"
#include "platform/imaging/image.h"
#include "platform/logging/logging.h"
#include "platform/os/file.h"
#include "services/data_sources/source_types/source_types.h"

namespace tavrinox {
namespace {

std::string initial_admin_password(ConfigStore& config)
{
    constexpr const char* name = "INITIAL_ADMIN_PASSWORD";
    std::string password = config.current()->secret(name);
    if (password.empty()) {
        // Somebody has to type it, so letters and digits that look alike are left out.
        password = crypto::random_text(16, "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789");
        config.begin_save().write_secret(name, password);
    }
    logging::info("Das erste Passwort von 'admin' steht unter {} in {}", name, os::utf8_of(config.secrets_path()));
    return password;
}

void create_default_administrator(Application& app)
{
    if (!app.users.all().empty())
        return;
    logging::info("Keine Benutzer gefunden. Erstelle Default-Admin...");
    User admin{.username = "admin",
               .role = std::string(ADMIN_ROLE),
               .display_name = "Administrator",
               .email = "admin@praxis.invalid"};
    admin.set_password(initial_admin_password(app.config));
    app.users.add(std::move(admin));
    logging::info("Default-User 'admin' erfolgreich erstellt.");
}

void start_data_sources(DataSourceRegistry& registry)
{
    registry.load();
    registry.configure();
    // An archive that accepts a connection and then stalls would otherwise keep the viewer and every other
    // archive from serving until its time limit, at every start.
    registry.initialize_in_background();
    registry.start_healthcheck(DATA_SOURCES_HEALTHCHECK_INTERVAL);
}

void mount_routes(Application& app)
{
    app.router.serve_static(app.static_folder);
    app.router.mount(base_bp(app));
    app.router.mount(start_bp(app));
    app.router.mount(auth_bp(app));
    app.router.mount(volume_bp(app), "/patient/api/volume");
    app.router.mount(admin_bp(app), "/admin");
    app.router.mount(patient_bp(app), "/patient");
    app.router.mount(aufnahme_bp(app), "/aufnahme");
    app.router.mount(untersuchung_bp(app), "/untersuchung");
    app.router.mount(ausgabe_bp(app), "/ausgabe");
    app.router.mount(vdds_bp(app), "/vdds");
}

void add_security_headers(web::Request&, web::Response& response)
{
    // Pages and answers carry patient data: none of them may come back from the browser's cache, by "Back" or
    // after a logout. Files, images among them, say themselves how they may be kept.
    if (!response.headers.contains("Cache-Control"))
        response.headers.set("Cache-Control", "no-store");
    response.headers.set("Cross-Origin-Opener-Policy", "same-origin");
    response.headers.set("Cross-Origin-Embedder-Policy", "require-corp");
    response.headers.set("Cross-Origin-Resource-Policy", "cross-origin");
    response.headers.set("X-Content-Type-Options", "nosniff");
    // No other site may show a page in a frame and have the user click in it unawares.
    response.headers.set("X-Frame-Options", "SAMEORIGIN");
    const std::string_view framing = "frame-ancestors 'self'";
    const auto policy = response.headers.get("Content-Security-Policy");
    if (!policy)
        response.headers.set("Content-Security-Policy", std::string(framing));
    else if (policy->find("frame-ancestors") == std::string::npos)
        response.headers.set("Content-Security-Policy", fmt::format("{}; {}", *policy, framing));
}

} // namespace

Json inject_data_source_status(const DataSourceRegistry& registry)
{
    Json status = registry.get_status();
    const bool any_available = std::ranges::any_of(
        status.items(), [](const auto& entry) { return text::truthy(text::field(entry.value(), "available")); });
    return {{"data_source_status", std::move(status)}, {"data_sources_available", any_available}};
}

std::unique_ptr<Application> create_app(ConfigStore& config, const BuildData& build)
{
    if (const int megabytes = config.current()->server().decoding_memory_mb; megabytes > 0)
        imaging::configure_decoding_budget(std::uint64_t(megabytes) << 20);
    logging::info("Speicher zum Dekodieren von Bildern: {} MiB", imaging::decoding_budget().capacity() >> 20);
    auto app = std::make_unique<Application>(config, all_source_types(), build);
    start_data_sources(app->data_sources);
    create_default_administrator(*app);

    const DataSourceRegistry& registry = app->data_sources;
    app->context_processors.push_back([&registry](web::Request&) { return inject_data_source_status(registry); });
    mount_routes(*app);
    app->router.answer_errors(error_answers());
    app->router.after_request(std::bind_front(&LoginManager::update_remember_cookie, &app->login_manager));
    app->router.after_request(add_security_headers);
    return app;
}

} // namespace tavrinox
