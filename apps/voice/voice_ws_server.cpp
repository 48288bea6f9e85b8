/*
 * Turns streamed audio into command messages and manages the listener that does so. For an upgrade
 * request the listener first asks the client check and then whether the speech model can be had.
 * An admitted connection gets a handler whose recogniser takes in audio until an utterance ends,
 * and the utterance's text is matched against a word table. The model is a process-wide static,
 * loaded under a lock and shared by the recognisers. `VoiceServerSlot` holds at most one server
 * and replaces it under its own mutex.
 */
#include "apps/voice/voice_ws_server.h"

#include <array>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "core/const.h"
#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "platform/text/json.h"
#include "platform/text/strings.h"

namespace tavrinox {
namespace {

// A command and up to three words that trigger it. Unused places stay empty views, which the
// search has to skip.
struct CommandRow {
    std::array<std::string_view, 3> words;
    std::string_view command;
};

// Tested in this order: "kamera aus" has to win over "kamera", and "bild stop" is a capture.
constexpr std::array<CommandRow, 6> command_table{{
    {{"kamera aus"}, "camera_stop"},
    {{"intraoral", "kamera"}, "camera_start"},
    {{"bild", "foto", "aufnahme"}, "capture"},
    {{"pause"}, "pause"},
    {{"weiter", "fortsetzen"}, "resume"},
    {{"stop"}, "camera_stop"},
}};

// The text of a finished utterance, which a result may leave out.
std::string utterance_text(const std::string& result)
{
    const Json document = text::parse_json(result);
    if (!document.is_object())
        throw ValueError("Die Spracherkennung hat kein Objekt geliefert.");
    // A missing text counts as an empty one, for which `detect_command` finds no command, so no
    // message is sent.
    const auto text = document.find("text");
    if (text == document.end())
        return {};
    if (!text->is_string())
        throw ValueError("Die Spracherkennung hat einen Text geliefert, der keiner ist.");
    return text->get<std::string>();
}

// One connection: a recogniser of its own, which sees the binary messages in order and nothing else.
class VoiceHandler final : public web::WebSocketHandler {
public:
    explicit VoiceHandler(const SpeechFiles& files)
        : recognizer_(get_model(files), SAMPLE_RATE)
    {
    }

    std::optional<std::string> on_message(web::MessageKind kind, std::string_view message) override
    {
        if (kind == web::MessageKind::text)
            return std::nullopt;
        if (recognizer_.accept(message) == speech::Feed::needs_more)
            return std::nullopt;
        const std::string text = utterance_text(recognizer_.result());
        const std::optional<std::string_view> command = detect_command(text);
        if (!command)
            return std::nullopt;
        return voice_command_message(*command, text);
    }

private:
    speech::Recognizer recognizer_;
};

} // namespace

std::optional<std::string_view> detect_command(std::optional<std::string_view> text)
{
    const std::string normalised = text::trim(text::lower(text.value_or("")));
    if (normalised.empty())
        return std::nullopt;
    for (const CommandRow& row : command_table) {
        for (const std::string_view word : row.words) {
            // Every text contains the empty word, so without the first test the unused places of
            // the "kamera aus" row would turn any utterance into "camera_stop". Words also match
            // inside longer ones: "Aufnahmen bitte" contains "aufnahme" once lower-cased and gives
            // "capture".
            if (!word.empty() && text::contains(normalised, word))
                return row.command;
        }
    }
    return std::nullopt;
}

std::string voice_command_message(std::string_view command, std::string_view text)
{
    // Doubled braces stand for single ones in the format string, and `dump_json` adds the quotes.
    // Command "pause" with text "Pause bitte" gives {"type": "command", "command": "pause",
    // "text": "Pause bitte"}.
    return fmt::format(R"({{"type": "command", "command": {}, "text": {}}})",
                       text::dump_json(Json(command), -1, text::NonAscii::escape),
                       text::dump_json(Json(text), -1, text::NonAscii::escape));
}

SpeechFiles default_speech_files()
{
    const os::Path model = os::Path(MODEL_PATH).make_preferred();
    return {
        .library = paths().PROJECT_ROOT / "runtime" / "vosk" / speech::library_file_name(),
        .model = model,
        .fallback_model = paths().PROJECT_ROOT / model,
    };
}

std::shared_ptr<const speech::Model> get_model(const SpeechFiles& files)
{
    // Two servers overlap while one is restarted; both take the model that the first of them loaded.
    static std::mutex mutex;
    static std::shared_ptr<const speech::Model> model;
    const std::scoped_lock lock(mutex);
    // The pointer is set only when the load returns, so an exception leaves it null for the next
    // call. After a success `files` no longer matters: a call with other paths gets the model
    // already loaded.
    if (!model) {
        std::error_code error;
        // With an error code, a path that cannot be examined counts as no directory instead of
        // throwing, and the fallback is tried.
        const bool has_model = std::filesystem::is_directory(files.model, error);
        model = speech::Model::load(files.library, has_model ? files.model : files.fallback_model);
    }
    return model;
}

namespace {

// Whether get_model() succeeds now.
bool model_is_available(const SpeechFiles& files)
{
    bool available = true;
    std::string failure;
    try {
        get_model(files);
    } catch (const std::exception& error) {
        available = false;
        failure = error.what();
    }
    // Every client asks, so only a change is worth a line.
    static std::mutex mutex;
    static std::optional<bool> was_available;
    const std::scoped_lock lock(mutex);
    // `was_available` starts empty, which differs from both values, so the first answer is logged
    // too. Failure, failure, success logs an error, nothing, then the success.
    if (std::exchange(was_available, available) != available) {
        if (available)
            logging::info("Das Sprachmodell ist geladen.");
        else
            logging::error("Die Spracherkennung ist nicht verfügbar: {}", failure);
    }
    return available;
}

} // namespace

namespace {

// "host" of "host:port", and "[address]" of "[address]:port".
std::string_view host_part(std::string_view host)
{
    // "[::1]:8443" gives "[::1]"; cutting at the first colon would leave only "[". Without a
    // closing bracket, npos + 1 wraps to 0 and the result is empty.
    if (host.starts_with('['))
        return host.substr(0, host.find(']') + 1);
    return host.substr(0, host.find(':'));
}

} // namespace

bool is_logged_in_page(const Application& app, const web::Request& upgrade)
{
    const auto origin = upgrade.header("Origin");
    if (!origin)
        return false;
    const std::shared_ptr<const Config> config = app.config.current();
    const bool secure = config->ssl().enabled;
    const int port = config->server().port;
    const std::string own =
        fmt::format("{}://{}", secure ? "https" : "http", text::ascii_lower(host_part(upgrade.host())));
    // A browser leaves out the port that the scheme implies.
    const bool default_port = port == (secure ? 443 : 80);
    const std::string origin_text = text::ascii_lower(*origin);
    if (origin_text != fmt::format("{}:{}", own, port) && !(default_port && origin_text == own))
        return false;
    // The session is opened on a copy, as `upgrade` is const, and the login is then looked up in
    // that same copy.
    web::Request request = upgrade;
    app.router.open_session(request);
    return app.login_manager.current_user(request) != nullptr;
}

// The order of the initialisers matters: braces evaluate them from left to right, so `admit`
// copies `speech_files` before `make_handler` moves it away.
VoiceWebSocketServer::VoiceWebSocketServer(std::string host, int port, os::Path certfile, os::Path keyfile,
                                           bool ssl_enabled, VoiceClientCheck check_client, SpeechFiles speech_files)
    : server_(web::WebSocketOptions{
          .listen = {.host = std::move(host),
                     .port = port,
                     .tls = ssl_enabled ? std::optional(web::TlsOptions{.certificate_file = std::move(certfile),
                                                                        .key_file = std::move(keyfile)})
                                        : std::nullopt},
          .max_message_size = VOICE_MAX_MESSAGE_SIZE,
          .quiet_timeout = VOICE_QUIET_TIMEOUT,
          .most_connections = VOICE_MAX_CONNECTIONS,
          .most_connections_per_address = VOICE_MAX_CONNECTIONS_PER_ADDRESS,
          .admit =
              [files = speech_files, check = std::move(check_client)](const web::Request& upgrade) {
                  // An empty check refuses here rather than being called, which would throw. A
                  // refused client does not get as far as loading the model.
                  if (!check || !check(upgrade))
                      return web::Admission::refuse;
                  return model_is_available(files) ? web::Admission::take : web::Admission::unavailable;
              },
          .make_handler = [files = std::move(speech_files)]() -> std::unique_ptr<web::WebSocketHandler> {
              return std::make_unique<VoiceHandler>(files);
          },
      })
{
}

void VoiceWebSocketServer::start()
{
    server_.start();
}

void VoiceWebSocketServer::stop()
{
    server_.stop();
}

VoiceServerSlot::VoiceServerSlot(SpeechFiles speech_files)
    : speech_files_(std::move(speech_files))
{
}

VoiceServerSlot::~VoiceServerSlot()
{
    stop();
}

void VoiceServerSlot::check_clients_with(VoiceClientCheck check)
{
    const std::scoped_lock lock(mutex_);
    check_client_ = std::move(check);
}

void VoiceServerSlot::stop()
{
    const std::scoped_lock lock(mutex_);
    if (server_)
        server_->stop();
    server_.reset();
}

bool VoiceServerSlot::running() const
{
    const std::scoped_lock lock(mutex_);
    return server_ != nullptr;
}

void VoiceServerSlot::start(const VoiceServerSettings& settings)
{
    // Tested before anything is stopped, so a port such as 0 or 65536 leaves the running server as
    // it is.
    if (settings.port < 1 || settings.port > 65535)
        throw ValueError(fmt::format("Der Sprachserver braucht einen Port von 1 bis 65535, nicht {}.", settings.port));

    const std::scoped_lock lock(mutex_);
    // The old server goes first, since the new one may want the same port.
    if (server_)
        server_->stop();
    server_.reset();
    auto server =
        std::make_unique<VoiceWebSocketServer>(settings.host, settings.port, settings.certfile, settings.keyfile,
                                               settings.ssl_enabled, check_client_, speech_files_);
    server->start();
    // Stored only after `start` has returned: when it throws, the slot stays empty and `running`
    // answers false, as the old server is already gone.
    server_ = std::move(server);
}

std::optional<int> VoiceServerSlot::port() const
{
    const std::scoped_lock lock(mutex_);
    if (!server_)
        return std::nullopt;
    return server_->port();
}

} // namespace tavrinox
