// The main program: start-up, and the choice between serving in the foreground and being a Windows service.

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "apps/main/app.h"
#include "apps/main/masking.h"
#include "apps/main/run_server.h"
#include "apps/voice/voice_ws_server.h"
#include "core/security/security.h"
#include "core/service/service.h"
#include "generated/build_data.h"
#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "platform/os/environment.h"
#include "platform/os/file.h"
#include "platform/os/interrupt.h"
#include "platform/os/service_command_line.h"
#include "platform/os/stdout_redirect.h"
#include "platform/text/strings.h"
#include "platform/threads/periodic_task.h"

namespace tavrinox {
namespace {

using CommandLine = std::vector<std::string>;

constexpr std::chrono::seconds shutdown_time_limit{5};

bool is_standalone_mode(const CommandLine& words)
{
    return std::any_of(words.begin() + 1, words.end(), [](const std::string& word) {
        return text::equals_ignoring_ascii_case(word, "-standalone")
            || text::equals_ignoring_ascii_case(word, "-noservice");
    });
}

int run_in_foreground(Application& app, Runner& runner)
{
    logging::info("Starting Orvanis 4 Web in nativer Modus...");
    const os::InterruptHandler interrupt([&] {
        stop_voice_server(app);
        runner.stop();
    });
    const ServerOutcome outcome = run_server(app, runner);
    if (outcome == ServerOutcome::never_started)
        logging::info("\nShutting down via Ctrl+C...");
    if (outcome == ServerOutcome::stopped)
        logging::info("Shutting down Orvanis 4 Web Service due to KeyboardInterrupt...");
    return outcome == ServerOutcome::failed ? EXIT_FAILURE : EXIT_SUCCESS;
}

ServedApplication served(Application& app, Runner& runner)
{
    return {
        .serve =
            [&] {
                if (run_server(app, runner) == ServerOutcome::failed)
                    throw RuntimeError("Der HTTP-Server konnte nicht starten oder ist ausgefallen.");
            },
        .stop = [&] { runner.stop(); },
    };
}

int run_service_mode(Application& app, Runner& runner, const CommandLine& words)
{
    const auto manager = os::system_service_manager();
    const os::ServiceDefinition service = service_definition([&] { return served(app, runner); });
    if (words.size() == 1) {
        logging::info("Starte Orvanis 4Web im Windows Service-Modus (Dispatcher).");
        try {
            logging::debug("Servicemanager initialisiert.");
            logging::debug("Service für Einzel-Hosting vorbereitet.");
            manager->run_dispatcher(service.name, service.factory);
            logging::info("ServiceCtrlDispatcher gestartet.");
        } catch (const std::exception& error) {
            // Whoever started the program has to learn that no service ran.
            logging::error("Fehler beim Starten des Service-Dispatchers: {}", error.what());
            return EXIT_FAILURE;
        }
        return EXIT_SUCCESS;
    }
    logging::info("Starte im Kommandozeilen-Modus (HandleCommandLine).");
    const os::ServiceCommandOutcome outcome =
        os::handle_service_command_line(*manager, service, words, os::output_echoed_to_console());
    if (outcome.exit_code == EXIT_SUCCESS)
        logging::info("HandleCommandLine erfolgreich ausgeführt.");
    else
        logging::error("Fehler beim Ausführen von HandleCommandLine: {}", outcome.error);
    return outcome.exit_code;
}

int run_mode(Application& app, Runner& runner, const CommandLine& words)
{
    logging::info("{}", words.size());
    logging::info("{}", loggable_command_line(words));

    const bool is_foreground = is_standalone_mode(words);
    if (!is_foreground) {
        // Without a service manager nobody but the one at the terminal would ever see why the start ends.
        if (const auto missing = os::missing_service_manager()) {
            std::ostringstream explanation;
            explanation << *missing << "\n";
            os::write_service_usage(explanation, words.front());
            logging::write_to_console(text::trim_end(explanation.str(), "\n"));
        }
        os::redirect_stdout_to_file(paths().LOG_DIR / "gateway.log");
    }
    if (!verify_static_integrity(app.static_folder, STATIC_CHECKSUM)) {
        logging::error("Dienst wird aus Sicherheitsgründen gestoppt.");
        return EXIT_FAILURE;
    }
    return is_foreground ? run_in_foreground(app, runner) : run_service_mode(app, runner, words);
}

int run(const CommandLine& words)
{
    // Declared first, so that it watches over the destructors of the others.
    std::optional<PeriodicTask> shutdown_deadline;

    // The service control manager starts a service in the system folder. Settings that name a folder relative to
    // the working directory, such as the archive runtimes beside the program, mean the program's own folder there.
    if (words.size() == 1)
        std::filesystem::current_path(os::executable_path().parent_path());

    ConfigStore config(paths());
    // Logs hold patients' names and the requests of the practice software; nobody but the service reads them.
    os::create_folders(paths().LOG_DIR, os::Access::owner_only);
    os::create_folders(paths().CERT_DIR, os::Access::owner_only);
    const BuildData build{CURRENT_VERSION, ALL_TEMPLATES};
    // Declared before the application, which refers to it until its end.
    VoiceServerSlot voice_server;
    const auto app = create_app(config, build);
    app->voice_server = &voice_server;
    voice_server.check_clients_with(
        [&app = *app](const web::Request& upgrade) { return is_logged_in_page(app, upgrade); });
    config.set_runtime_entry("CURRENT_VERSION", std::string(build.version));
    Runner runner;
    const int exit_code = run_mode(*app, runner, words);
    // Its clients are checked against the application, which ends first.
    voice_server.stop();

    // An archive that does not answer must not keep the process alive. Files are only ever replaced whole, so
    // nothing is damaged by leaving such a call behind.
    shutdown_deadline.emplace(shutdown_time_limit, [exit_code] {
        logging::warning("Background work is still running; exiting without it.");
        os::end_process_at_once(exit_code);
    });
    return exit_code;
}

} // namespace
} // namespace tavrinox

int main(int argc, char** argv)
{
    try {
        return tavrinox::run(tavrinox::os::start_process(argc, argv));
    } catch (const std::exception& error) {
        tavrinox::logging::write_to_console(error.what());
        return EXIT_FAILURE;
    }
}
