#include "apps/main/run_server.h"

#include <climits>

#include <fmt/format.h>

#include "apps/main/masking.h"
#include "core/helper/certificates.h"
#include "platform/logging/logging.h"

namespace tavrinox {
namespace {

int server_setting(const Config& config, std::string_view key, int fallback, int maximum)
{
    const Json value = text::field_or(config.section("SERVER"), key, fallback);
    const auto number = text::try_integer(value);
    if (!number || *number < 1 || *number > maximum) {
        throw ValueError(fmt::format("SERVER.{} muss eine ganze Zahl von 1 bis {} sein, nicht {}.", key, maximum,
                                     text::dump_json(value)));
    }
    return static_cast<int>(*number);
}

web::ServerOptions prepare_server(const Config& config)
{
    web::ServerOptions options;
    options.listen.port = server_setting(config, "PORT", DEFAULT_SERVER_PORT, 65535);
    options.threads = server_setting(config, "THREADS", DEFAULT_SERVER_THREADS, INT_MAX);
    options.loggable_target = loggable_target;
    if (const SslSettings ssl = config.ssl(); ssl.enabled)
        options.listen.tls = setup_ssl(ssl);
    logging::info("{} enabled on port {}", options.listen.tls ? "HTTPS" : "HTTP", options.listen.port);
    return options;
}

// Voice commands are a convenience: a voice server that cannot listen must not keep the viewer from serving.
void start_voice_server(Application& app, const Config& config)
{
    if (!is_voice_enabled(config) || !app.voice_server)
        return;
    try {
        app.voice_server->start(config);
        logging::info("Voice WebSocket Server started on port {}", *app.voice_server->port());
    } catch (const std::exception& error) {
        logging::error("Voice WebSocket Server konnte nicht gestartet werden: {}", error.what());
    }
}

} // namespace

void stop_voice_server(Application& app)
{
    if (app.voice_server)
        app.voice_server->stop();
}

bool Runner::is_alive() const
{
    const std::scoped_lock lock(mutex_);
    return is_alive_;
}

void Runner::stop()
{
    const std::scoped_lock lock(mutex_);
    is_alive_ = false;
    if (http_server_)
        http_server_->stop();
}

void Runner::serve(std::unique_ptr<web::Server> http_server)
{
    {
        const std::scoped_lock lock(mutex_);
        if (!is_alive_)
            return;
        http_server_ = std::move(http_server);
    }
    http_server_->serve();
}

ServerOutcome run_server(Application& app, Runner& runner)
{
    logging::info("Starting Orvanis 4 Web Service...");
    const std::shared_ptr<const Config> config = app.config.current();
    const web::ServerOptions options = prepare_server(*config);
    start_voice_server(app, *config);
    if (!runner.is_alive())
        return ServerOutcome::NeverStarted;

    try {
        logging::info("Gevent WSGIServer with WebSocket support starting on 0.0.0.0:{} ...", options.listen.port);
        runner.serve(std::make_unique<web::Server>(app.router, options));
        return ServerOutcome::Stopped;
    } catch (const web::AddressInUseError&) {
        logging::error("Port {} ist bereits belegt! Der Dienst/Server läuft vermutlich schon.", options.listen.port);
    } catch (const web::ListenError& error) {
        logging::error("Unerwarteter OSError: {}", error.what());
    } catch (const std::exception& error) {
        logging::error("Der Server konnte nicht gestartet werden: {}", error.what());
    }
    return ServerOutcome::Failed;
}

} // namespace tavrinox
