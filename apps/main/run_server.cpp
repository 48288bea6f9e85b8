/*
 * Runs the web server for one call of `run_server` and lets another thread end it through the
 * `Runner`. The call registers itself as a use, turns the current configuration into server
 * options, tries to start the voice server and then hands a new web server to `Runner::serve`,
 * which blocks. The runner's mutex guards the alive flag, the use count and the handover of the
 * server between the threads. Voice server problems are only logged, while those of the
 * preparation pass on to the caller.
 */
#include "apps/main/run_server.h"

#include <fmt/format.h>

#include "apps/main/masking.h"
#include "core/certificates/certificates.h"
#include "platform/logging/logging.h"

namespace tavrinox {
namespace {

web::ServerOptions prepare_server(const Config& config)
{
    web::ServerOptions options;
    const ServerSettings server = config.server();
    options.listen.port = server.port;
    options.threads = server.threads;
    options.loggable_target = loggable_target;
    if (const SslSettings ssl = config.ssl(); ssl.enabled)
        options.listen.tls = setup_ssl(ssl);
    logging::info("{} enabled on port {}", options.listen.tls ? "HTTPS" : "HTTP", options.listen.port);
    return options;
}

// `VOICE`.`PORT`, and the web server's certificate and key. Throws ValueError for a port that is not a number.
VoiceServerSettings voice_server_settings(const Config& config)
{
    const int port = config.voice_port();
    const SslSettings ssl = config.ssl();
    return {.port = port, .ssl_enabled = ssl.enabled, .certfile = ssl.certfile, .keyfile = ssl.keyfile};
}

// Voice commands are a convenience: a voice server that cannot listen must not keep the viewer from serving.
void start_voice_server(Application& app, const Config& config)
{
    if (!app.voice_server || !config.voice_enabled())
        return;
    try {
        // Reading the settings inside the try means that an unusable voice port is logged too and
        // the web server still starts.
        const VoiceServerSettings settings = voice_server_settings(config);
        app.voice_server->start(settings);
        logging::info("Voice WebSocket Server started on port {}", settings.port);
    } catch (const std::exception& error) {
        logging::error("Voice WebSocket Server konnte nicht gestartet werden: {}", error.what());
    }
}

} // namespace

void stop_voice_server(Application& app)
{
    if (!app.voice_server)
        return;
    try {
        app.voice_server->stop();
    } catch (const std::exception& error) {
        logging::error("Voice server stop failed: {}", error.what());
    }
}

Runner::Use::Use(Runner& runner)
    : runner_(runner)
{
    const std::scoped_lock lock(runner_.mutex_);
    ++runner_.uses_;
}

Runner::Use::~Use()
{
    const std::scoped_lock lock(runner_.mutex_);
    // Notified while the mutex is held: the destructor's wait cannot return before the lock is
    // released, so the condition variable still exists during the call.
    if (--runner_.uses_ == 0)
        runner_.unused_.notify_all();
}

Runner::~Runner()
{
    std::unique_lock lock(mutex_);
    unused_.wait(lock, [this] { return uses_ == 0; });
}

bool Runner::is_alive() const
{
    const std::scoped_lock lock(mutex_);
    return is_alive_;
}

void Runner::stop()
{
    // Before the handover, clearing the flag makes `serve` return without serving; after it, the
    // server itself is told to stop. Nothing sets the flag again, so a stopped runner cannot be
    // reused.
    const std::scoped_lock lock(mutex_);
    is_alive_ = false;
    if (http_server_)
        http_server_->stop();
}

void Runner::serve(std::unique_ptr<web::Server> http_server, const std::function<void()>& listening)
{
    {
        const std::scoped_lock lock(mutex_);
        if (!is_alive_)
            return;
        http_server_ = std::move(http_server);
    }
    if (listening)
        listening();
    // Runs without the mutex, because it blocks until the server ends and `stop` needs the mutex
    // to end it.
    http_server_->serve();
}

ServerOutcome run_server(Application& app, Runner& runner, const std::function<void()>& listening)
{
    const Runner::Use use(runner);
    logging::info("Starting Orvanis 4 Web Service...");
    const std::shared_ptr<const Config> config = app.config.current();
    const web::ServerOptions options = prepare_server(*config);
    if (runner.is_alive())
        start_voice_server(app, *config);
    // Asked again because a stop may arrive while the voice server starts. One that comes later,
    // but before the handover, makes `serve` return early, and the outcome is then `stopped`.
    if (!runner.is_alive())
        return ServerOutcome::never_started;

    try {
        logging::info("Gevent WSGIServer with WebSocket support starting on 0.0.0.0:{} ...", options.listen.port);
        runner.serve(std::make_unique<web::Server>(app.router, options), listening);
        return ServerOutcome::stopped;
    } catch (const web::AddressInUseError&) {
        logging::error("Port {} ist bereits belegt! Der Dienst/Server läuft vermutlich schon.", options.listen.port);
    } catch (const web::ListenError& error) {
        logging::error("Unerwarteter OSError: {}", error.what());
    } catch (const std::exception& error) {
        logging::error("Der Server konnte nicht gestartet werden: {}", error.what());
    }
    return ServerOutcome::failed;
}

} // namespace tavrinox
