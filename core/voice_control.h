// The voice command server as the rest of the application sees it.
#pragma once

#include <optional>

#include "core/config.h"
#include "platform/text/json.h"

namespace tavrinox {

// Holds the one voice command server of the process, or none. The server start-up starts it, Ctrl+C stops it,
// and a settings save moves it to the saved settings. Thread-safe; its calls wait for each other.
class VoiceServerControl {
public:
    virtual ~VoiceServerControl() = default;

    // Stops the running server, if any: frees its port, closes its connections with 1001 (going away) and waits
    // for them at most five seconds. Never throws, and is safe when none runs.
    virtual void stop() = 0;

    // Stops the running server, if any, then starts one with the `VOICE` and `SSL` sections of `settings`: on
    // `VOICE`.`PORT` on all interfaces, with the server certificate and key when TLS is on. It does so whether
    // `VOICE`.`ENABLED` is set or not. Returns once the server listens. Throws ValueError for a port that is not
    // a number from 1 to 65535, and web::ListenError (web::AddressInUseError for a port in use) when the port
    // cannot be opened or the TLS files cannot be used; then none runs.
    virtual void start(const Config& settings) = 0;

    // The port of the running server.
    virtual std::optional<int> port() const = 0;
};

// Whether `settings` ask for the voice command server: `VOICE`.`ENABLED`, false when missing.
inline bool is_voice_enabled(const Config& settings)
{
    return text::truthy(text::field_or(settings.section("VOICE"), "ENABLED", false));
}

} // namespace tavrinox
