// The voice command server: recognises spoken German commands in the audio that browser pages stream to a port of
// its own, and answers each with a command message. It asks for no login. Recognised texts are neither logged nor
// stored.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

// One listener. While the speech library or its model is missing, a client's upgrade is refused with 503, and
// that is logged once, not for every client. Connections are handled on a pool of its own; each has a recogniser of its
// own on the shared model. Thread-safe.
class VoiceWebSocketServer {
public:
    // With `ssl_enabled`, the listener speaks TLS with the two PEM files. Opens nothing yet.
    VoiceWebSocketServer(std::string host, int port, os::Path certfile, os::Path keyfile, bool ssl_enabled,
                         SpeechFiles speech_files = default_speech_files());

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
    std::unique_ptr<VoiceWebSocketServer> server_;
};

} // namespace tavrinox
