// The main program: start-up, and the choice between serving in the foreground and being a Windows service.

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>

#include <fmt/format.h>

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
#include "platform/os/files.h"
#include "platform/os/interrupt.h"
#include "platform/os/memory.h"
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

// The parts of a start that serves, built on first use: only such a start reads the archives and completes the
// configuration files. For one thread.
class Viewer {
public:
    explicit Viewer(ConfigStore& config)
        : config_(config)
    {
    }
    // The voice server's clients are checked against the application, which ends first.
    ~Viewer() { voice_server_.stop(); }
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    // Builds the application on the first call. Throws what the build throws.
    Application& app()
    {
        if (!app_) {
            app_ = create_app(config_, build_);
            app_->voice_server = &voice_server_;
            voice_server_.check_clients_with(
                [&app = *app_](const web::Request& upgrade) { return is_logged_in_page(app, upgrade); });
            config_.set_runtime_entry("CURRENT_VERSION", std::string(build_.version));
        }
        return *app_;
    }

    Runner& runner() { return runner_; }

    // The port that the server listens on.
    int port() const { return config_.current()->server().port; }

    // For the moment the server listens: only a start that serves completes the configuration files. Throws when a
    // file cannot be written.
    std::function<void()> completing_configuration(std::function<void()> then = {})
    {
        return [this, then = std::move(then)] {
            config_.complete_files();
            if (then)
                then();
        };
    }

private:
    ConfigStore& config_;
    // Declared before the application, which refers to them until its end.
    const BuildData build_{CURRENT_VERSION, ALL_TEMPLATES};
    VoiceServerSlot voice_server_;
    std::unique_ptr<Application> app_;
    Runner runner_;
};

// What does not happen because the static folder differs from the build.
enum class Refused { foreground_start, service_start, command };

const char* consequence_of(Refused what)
{
    switch (what) {
    case Refused::foreground_start:
        return "Der Server wird aus Sicherheitsgründen nicht gestartet.";
    case Refused::service_start:
        return "Dienst wird aus Sicherheitsgründen gestoppt.";
    case Refused::command:
        break;
    }
    return "Der Befehl wird aus Sicherheitsgründen nicht ausgeführt.";
}

// Nothing when the static folder is the one that the program was built with. Else logs why it is not and what is
// refused because of it, and returns that text.
std::optional<std::string> static_folder_refusal(Refused what)
{
    const auto failure = static_integrity_failure(paths().PROJECT_ROOT / "static", STATIC_CHECKSUM);
    if (!failure)
        return std::nullopt;
    std::string refusal = fmt::format("{} {}", *failure, consequence_of(what));
    logging::error("{}", refusal);
    return refusal;
}

int run_in_foreground(Viewer& viewer)
{
    if (static_folder_refusal(Refused::foreground_start))
        return EXIT_FAILURE;
    Application& app = viewer.app();
    Runner& runner = viewer.runner();
    logging::info("Starting Orvanis 4 Web in nativer Modus...");
    const os::InterruptHandler interrupt([&] {
        stop_voice_server(app);
        runner.stop();
    });
    const ServerOutcome outcome = run_server(app, runner, viewer.completing_configuration());
    if (outcome == ServerOutcome::never_started)
        logging::info("\nShutting down via Ctrl+C...");
    if (outcome == ServerOutcome::stopped)
        logging::info("Shutting down Orvanis 4 Web Service due to KeyboardInterrupt...");
    return outcome == ServerOutcome::failed ? EXIT_FAILURE : EXIT_SUCCESS;
}

// Called by the service manager's thread once the service has been started, while it reports the start as pending.
ServedApplication served(Viewer& viewer)
{
    if (const auto refusal = static_folder_refusal(Refused::service_start))
        throw RuntimeError(*refusal);
    Application& app = viewer.app();
    Runner& runner = viewer.runner();
    return {
        .serve =
            [&](const std::function<void()>& listening) {
                if (run_server(app, runner, viewer.completing_configuration(listening)) == ServerOutcome::failed)
                    throw RuntimeError("Der HTTP-Server konnte nicht starten oder ist ausgefallen.");
            },
        .stop = [&] { runner.stop(); },
    };
}

int run_dispatcher(os::ServiceManager& manager, const os::ServiceDefinition& service, const std::string& program)
{
    logging::info("Starte Orvanis 4Web im Windows Service-Modus (Dispatcher).");
    try {
        logging::debug("Servicemanager initialisiert.");
        logging::debug("Service für Einzel-Hosting vorbereitet.");
        manager.run_dispatcher(service.name, service.factory);
        logging::info("ServiceCtrlDispatcher gestartet.");
    } catch (const std::exception& error) {
        // Whoever started the program has to learn that no service ran, also at a console.
        const std::string reason = fmt::format("Fehler beim Starten des Service-Dispatchers: {}", error.what());
        logging::error("{}", reason);
        std::ostringstream explanation;
        explanation << reason << "\n";
        // Where there is no service manager at all, the terminal has been told so before.
        if (!os::missing_service_manager()) {
            explanation
                << "Ohne Argumente startet nur die Dienstverwaltung das Programm; im Vordergrund startet es mit "
                   "-standalone.\n";
            os::write_service_usage(explanation, program);
        }
        os::write_to_original_stderr(explanation.str());
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

int run_service_mode(Viewer& viewer, const CommandLine& words)
{
    const auto manager = os::system_service_manager();
    os::ServiceDefinition service = service_definition([&] { return served(viewer); },
                                                       last_error_logged_from_now_on(paths().LOG_DIR / "Service.log"));
    service.serving = [&viewer] { return fmt::format("nimmt Anfragen auf Port {} an", viewer.port()); };
    if (words.size() == 1)
        return run_dispatcher(*manager, service, words.front());
    if (const auto refusal = static_folder_refusal(Refused::command)) {
        os::output_echoed_to_console() << "Fehler: " << *refusal << std::endl;
        return EXIT_FAILURE;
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

int run_mode(Viewer& viewer, const CommandLine& words)
{
    logging::info("{}", words.size());
    logging::info("{}", loggable_command_line(words));

    if (is_standalone_mode(words))
        return run_in_foreground(viewer);
    // Without a service manager nobody but the one at the terminal would ever see why the start ends.
    if (const auto missing = os::missing_service_manager()) {
        std::ostringstream explanation;
        explanation << *missing << "\n";
        os::write_service_usage(explanation, words.front());
        logging::write_to_console(text::trim_end(explanation.str(), "\n"));
    }
    // A service run in this console shows there what it logs, as a start in the foreground does.
    if (!os::is_console_command(words))
        os::redirect_stdout_to_file(paths().LOG_DIR / "gateway.log");
    return run_service_mode(viewer, words);
}

int run(const CommandLine& words)
{
    // Declared first, so that it watches over the destructors of the others.
    std::optional<PeriodicTask> shutdown_deadline;

    // The service control manager starts a service in the system folder. Settings that name a folder relative to
    // the working directory, such as the archive runtimes beside the program, mean the program's own folder there.
    if (words.size() == 1)
        std::filesystem::current_path(os::executable_path().parent_path());

    // A service command shows only its own outcome at the console; what it logs is in the log.
    if (words.size() > 1 && !is_standalone_mode(words) && !os::is_console_command(words))
        logging::show_entries_on_console(false);
    // A start that only tells something, or that finds no service manager, leaves the files as they are.
    ConfigStore config(paths(), ConfigStore::Completion::on_request);
    // Logs hold patients' names and the requests of the practice software; nobody but the service reads them.
    os::create_folders(paths().LOG_DIR, os::Access::owner_only);
    os::create_folders(paths().CERT_DIR, os::Access::owner_only);
    config.init_logging();
    Viewer viewer(config);
    const int exit_code = run_mode(viewer, words);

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
    tavrinox::os::bound_retained_memory();
    try {
        return tavrinox::run(tavrinox::os::start_process(argc, argv));
    } catch (const std::exception& error) {
        tavrinox::logging::write_to_console(error.what());
        return EXIT_FAILURE;
    }
}
