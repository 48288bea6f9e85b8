// The voice command server: recognises spoken German commands in the audio that browser pages stream to a port of
// its own, and answers each with a command message. Only the program's own pages, logged in, may connect: the
// browser sends them the web server's cookies, as cookies belong to a host whatever its port. Recognised texts are
// neither logged nor stored.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "blueprints/application.h"
#include "blueprints/voice_server.h"
#include "platform/os/file.h"
#include "platform/speech/speech.h"
#include "platform/web/websocket_server.h"

namespace tavrinox {

// Relative to the working directory, else to the program's folder: a service's working directory is the
// system's, where no model is.
inline constexpr std::string_view MODEL_PATH = "models/vosk-model-small-de";
inline constexpr int SAMPLE_RATE = 16000;
inline constexpr std::size_t VOICE_MAX_MESSAGE_SIZE = 2097152;
// A practice has a few workstations, each with a tab or two that listen; beyond these, connections are closed at once.
inline constexpr std::size_t VOICE_MAX_CONNECTIONS = 256;
inline constexpr std::size_t VOICE_MAX_CONNECTIONS_PER_ADDRESS = 16;
// A page that listens streams its microphone all the time, silence included.
inline constexpr std::chrono::seconds VOICE_QUIET_TIMEOUT{60};

// Whether a client's upgrade request comes from a page of the program whose user is logged in. Called on a worker,
// possibly for several clients at once.
using VoiceClientCheck = std::function<bool(const web::Request&)>;

// The check of the running application: an Origin of its web server as the client reached this machine (the same
// host, the web server's scheme and port), and a login that the web server would accept from the same cookies.
bool is_logged_in_page(const Application& app, const web::Request& upgrade);

// The command of an utterance: "camera_stop", "camera_start", "capture", "pause" or "resume", or none. The first
// row of the command table whose word occurs anywhere in the lower-cased, trimmed text wins.
std::optional<std::string_view> detect_command(std::optional<std::string_view> text);

// {"type": "command", "command": ..., "text": ...} in one line, with every character outside ASCII escaped.
std::string voice_command_message(std::string_view command, std::string_view text);

// Where the speech library and its model are looked for.
struct SpeechFiles {
    os::Path library;
    os::Path model;
    os::Path fallback_model;
};

// The speech library beside the program in runtime/vosk, and MODEL_PATH.
SpeechFiles default_speech_files();

// The model of the process, shared by every connection of every server. Loaded by the first call; a failed load
// throws and the next call tries again, so a model put in place later is taken without a restart. Thread-safe.
std::shared_ptr<const speech::Model> get_model(const SpeechFiles& files);

// One listener. A client that `check_client` refuses is answered 403. While the speech library or its model is
// missing, a client's upgrade is refused with 503, and that is logged once, not for every client. Connections are
// handled on a pool of its own; each has a recogniser of its own on the shared model. Thread-safe.
class VoiceWebSocketServer {
public:
    // With `ssl_enabled`, the listener speaks TLS with the two PEM files. Opens nothing yet. Without a check, every
    // client is refused.
    VoiceWebSocketServer(std::string host, int port, os::Path certfile, os::Path keyfile, bool ssl_enabled,
                         VoiceClientCheck check_client, SpeechFiles speech_files = default_speech_files());

    // Returns once it listens. Throws web::ListenError (web::AddressInUseError for a port in use) or ValueError.
    void start();
    // Frees the port and closes the connections with 1001, waiting for them at most five seconds. Always safe.
    void stop();

    int port() const { return server_.port(); }

private:
    web::WebSocketServer server_;
};

// The voice server of the process, which the server start-up starts, Ctrl+C stops, and a settings save moves to
// the saved port. Its calls wait for each other; `stop` never throws.
class VoiceServerSlot final : public VoiceServerHost {
public:
    explicit VoiceServerSlot(SpeechFiles speech_files = default_speech_files());
    ~VoiceServerSlot() override;

    // For the servers started from now on. Until it is given, they refuse every client.
    void check_clients_with(VoiceClientCheck check);

    bool running() const override;
    // Frees the port and closes the connections with 1001, waiting for them at most five seconds.
    void stop() override;
    // Stops the running server first. Throws ValueError for a port outside 1 to 65535, and web::ListenError
    // (web::AddressInUseError for a port in use) when the port cannot be opened or the TLS files cannot be used.
    void start(const VoiceServerSettings& settings) override;

    // The port of the running server.
    std::optional<int> port() const;

private:
    const SpeechFiles speech_files_;
    mutable std::mutex mutex_;
    VoiceClientCheck check_client_;
    std::unique_ptr<VoiceWebSocketServer> server_;
};

} // namespace tavrinox
