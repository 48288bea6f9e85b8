/*
 * Brings the voice server in line with a new configuration: stops it when it runs, then starts it
 * again when that configuration enables it. The returned text is a message for the administrator;
 * no value means that there is nothing to report.
 */
#include "blueprints/admin/handlers.h"
#include "platform/logging/logging.h"

namespace tavrinox {

std::optional<std::string> apply_voice_server_runtime(VoiceServerHost* host, const Json& new_config)
{
    const Config next{.data = new_config};
    const bool enabled = next.voice_enabled();

    if (host && host->running()) {
        try {
            // A failed stop is logged but does not end the function, so an enabled server still
            // goes on to the start below.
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

    const SslSettings ssl = next.ssl();
    VoiceServerSettings settings{.ssl_enabled = ssl.enabled, .certfile = ssl.certfile, .keyfile = ssl.keyfile};
    try {
        // Read inside the `try`, so a port that cannot be read is reported like a failed start.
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
