// What the administration needs of the voice command server, which the main program owns and runs beside the web
// server.
#pragma once

#include <string>

#include "platform/os/file.h"

namespace tavrinox {

struct VoiceServerSettings {
    std::string host = "0.0.0.0";
    int port = 8765;
    bool ssl_enabled = true;
    os::Path certfile{};
    os::Path keyfile{};
};

// Starts and stops the one voice server of the process. Implementations are thread-safe.
class VoiceServerHost {
public:
    virtual ~VoiceServerHost() = default;

    // Whether a server runs now.
    virtual bool running() const = 0;
    // Stops the running server and waits at most 5 s for it; does nothing when none runs. Throws when it cannot.
    virtual void stop() = 0;
    // Starts a server and returns once it listens. Throws, with the reason, when it cannot: a port in use, a
    // certificate that cannot be loaded. Then none runs.
    virtual void start(const VoiceServerSettings& settings) = 0;
};

} // namespace tavrinox
