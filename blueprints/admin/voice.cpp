#include "blueprints/admin/handlers.h"
#include "platform/logging/logging.h"
#include "platform/os/file.h"

namespace tavrinox {
namespace {

os::Path file_or_default(const Json& ssl, std::string_view key, const os::Path& fallback)
{
    const Json& value = text::field(ssl, key);
    return text::truthy(value) ? os::path_from_utf8(text::to_text(value)) : fallback;
}

} // namespace

std::optional<std::string> apply_voice_server_runtime(VoiceServerHost* host, const Json& new_config)
{
    const Config next{.data = new_config};
    const Json& ssl = next.section("SSL");
    const bool enabled = next.voice_enabled();

    if (host && host->running()) {
        try {
            host->stop();
            logging::info(
                "{}", enabled ? "Voice WebSocket Server für Neustart gestoppt." : "Voice WebSocket Server gestoppt.");
        } catch (const std::exception& error) {
            logging::error("{}{}",
                           enabled ? "Voice WebSocket Server konnte nicht neu gestartet werden: "
                                   : "Voice WebSocket Server konnte nicht gestoppt werden: ",
                           error.what());
        }
    }
    if (!enabled)
        return std::nullopt;
    if (!host) {
        logging::warning("Voice WebSocket Server nicht gestartet: dieses Programm enthält keinen Sprachserver.");
        return "Der Sprachserver läuft nicht: dieses Programm enthält keinen.";
    }

    VoiceServerSettings settings{.ssl_enabled = text::truthy(text::field_or(ssl, "ENABLED", true)),
                                 .certfile = file_or_default(ssl, "CERTFILE", paths().DEFAULT_CERTFILE),
                                 .keyfile = file_or_default(ssl, "KEYFILE", paths().DEFAULT_KEYFILE)};
    try {
        settings.port = next.voice_port();
        host->start(settings);
    } catch (const std::exception& error) {
        logging::error("Voice WebSocket Server konnte nicht gestartet werden: {}", error.what());
        return fmt::format("Der Sprachserver läuft nicht: {}", error.what());
    }
    logging::info("Voice WebSocket Server gestartet auf Port {}.", settings.port);
    return std::nullopt;
}

} // namespace tavrinox
