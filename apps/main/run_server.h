#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "blueprints/application.h"
#include "platform/web/server.h"

namespace tavrinox {

// The handle by which another thread ends `run_server`. Thread-safe. It owns the HTTP server, so its destructor
// waits for requests that are still being handled.
class Runner {
public:
    // Held for the whole of a `run_server` call.
    class Use {
    public:
        explicit Use(Runner& runner);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        Runner& runner_;
    };

    Runner() = default;
    // Waits until no `run_server` uses the runner any more. A service's worker thread may still be running it when
    // the main program ends, and the runner, like the application that it serves, has to outlast that.
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    bool is_alive() const;

    // Returns at once. After it, serving no longer begins.
    void stop();

    // Serves until `stop`, calling `listening` (when set) before it begins.
    void serve(std::unique_ptr<web::Server> http_server, const std::function<void()>& listening = {});

private:
    mutable std::mutex mutex_;
    std::condition_variable unused_;
    int uses_ = 0;
    bool is_alive_ = true;
    std::unique_ptr<web::Server> http_server_;
};

enum class ServerOutcome {
    // The runner was stopped during the preparation.
    never_started,
    stopped,
    // The reason has been logged.
    failed,
};

// Prepares the certificates, starts the voice command server when `VOICE`.`ENABLED` is set (logging an error in
// place of its start when it cannot listen), and serves `app` on all interfaces until the runner is stopped.
// Throws when a setting of the web server is unusable or the certificates cannot be made. `listening`, when set, is
// called once the web server listens.
ServerOutcome run_server(Application& app, Runner& runner, const std::function<void()>& listening = {});

// Stops the voice command server, waiting for it at most five seconds, before the web server stops at Ctrl+C.
void stop_voice_server(Application& app);

} // namespace tavrinox
