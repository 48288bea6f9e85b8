#include "platform/os/service_command_line.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>

namespace tavrinox::os {
namespace {

using namespace std::chrono_literals;

struct Options {
    std::map<std::string, std::string> values;
    // The command and its arguments.
    std::vector<std::string> positional;
};

struct UsageError {
    std::string message;
};

// How a command takes its words: which options apply to it, and whether it takes arguments.
struct CommandRules {
    std::vector<std::string> options;
    bool takes_arguments = false;
};

const std::vector<std::string> registration_options = {"username",    "password",   "startup",
                                                       "interactive", "perfmonini", "perfmondll"};

const std::map<std::string, CommandRules> commands = {
    {"install", {.options = registration_options}},
    {"update", {.options = registration_options}},
    {"remove", {}},
    {"start", {.options = {"wait"}, .takes_arguments = true}},
    {"stop", {.options = {"wait"}}},
    {"restart", {.takes_arguments = true}},
    {"debug", {.takes_arguments = true}},
};

// Options take a value unless they are flags; both "--name value" and "--name=value" are understood.
const std::map<std::string, bool> known_options = {
    {"username", true},   {"password", true},   {"startup", true}, {"interactive", false},
    {"perfmonini", true}, {"perfmondll", true}, {"wait", true},
};

// Options stand anywhere, before or after the command and among its arguments; a bare "--" ends them, so that the
// words after it reach the service as they are.
Options parse(const std::vector<std::string>& words)
{
    Options options;
    bool options_ended = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (!options_ended && word == "--") {
            options_ended = true;
            continue;
        }
        if (options_ended || !word.starts_with("--")) {
            options.positional.push_back(word);
            continue;
        }
        const auto equals = word.find('=');
        const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const auto known = known_options.find(name);
        if (known == known_options.end())
            throw UsageError{"Unbekannte Option: --" + name};
        if (!known->second) {
            if (equals != std::string::npos)
                throw UsageError{"Die Option --" + name + " nimmt keinen Wert an."};
            options.values[name] = {};
        } else if (equals != std::string::npos) {
            options.values[name] = word.substr(equals + 1);
        } else if (i + 1 < words.size()) {
            options.values[name] = words[++i];
        } else {
            throw UsageError{"Die Option --" + name + " braucht einen Wert."};
        }
    }
    return options;
}

// A word that the command would not use is refused rather than ignored: the one who typed it meant something.
void check_command(const Options& options)
{
    if (options.positional.empty())
        throw UsageError{"Kein Befehl angegeben."};
    const std::string& command = options.positional.front();
    const auto rules = commands.find(command);
    if (rules == commands.end())
        throw UsageError{"Unbekannter Befehl: '" + command + "'"};
    if (!rules->second.takes_arguments && options.positional.size() > 1)
        throw UsageError{"'" + command + "' nimmt keine weiteren Wörter an: '" + options.positional[1] + "'"};
    for (const auto& [name, value] : options.values) {
        const std::vector<std::string>& applying = rules->second.options;
        if (std::find(applying.begin(), applying.end(), name) == applying.end())
            throw UsageError{"Die Option --" + name + " gilt nicht für '" + command + "'."};
    }
}

StartType parse_start_type(const std::string& text)
{
    static const std::map<std::string, StartType> types = {
        {"manual", StartType::manual},
        {"auto", StartType::automatic},
        {"disabled", StartType::disabled},
        {"delayed", StartType::delayed_automatic},
    };
    const auto found = types.find(text);
    if (found == types.end())
        throw UsageError{"'" + text + "' ist keine Startart; möglich sind manual, auto, disabled und delayed."};
    return found->second;
}

std::chrono::seconds parse_wait(const Options& options)
{
    const auto found = options.values.find("wait");
    if (found == options.values.end())
        return 0s;
    const std::string& text = found->second;
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError{"--wait braucht eine Anzahl Sekunden."};
    return std::chrono::seconds(std::stoi(text));
}

} // namespace

void write_service_usage(std::ostream& out, const std::string& program)
{
    out << "Aufruf: '" << program << " [Optionen] install|update|remove|start [...]|stop|restart [...]|debug [...]'\n"
        << "Optionen für 'install' und 'update':\n"
        << " --username Domäne\\Benutzer : das Konto, unter dem der Dienst läuft\n"
        << " --password Passwort : das Passwort des Kontos\n"
        << " --startup [manual|auto|disabled|delayed] : wie der Dienst startet; 'install' nimmt manual, 'update' lässt"
        << " die Startart, wie sie ist\n"
        << " --interactive : der Dienst darf den Desktop erreichen\n"
        << " --perfmonini Datei, --perfmondll Datei : werden angenommen; dieser Dienst hat keine Leistungsindikatoren\n"
        << "Optionen für 'start' und 'stop':\n"
        << " --wait Sekunden : warten, bis der Dienst läuft oder beendet ist\n"
        << "Optionen stehen vor oder nach dem Befehl; die Wörter nach '--' gehen unverändert an den Dienst.\n";
}

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// How long a command waits for the service, and what goes on when it stops waiting.
struct Wait {
    std::chrono::seconds limit;
    Deadline deadline;
    // "der Start", "das Beenden".
    std::string operation;
};

Wait wait_of(std::chrono::seconds limit, std::string operation)
{
    return {.limit = limit, .deadline = std::chrono::steady_clock::now() + limit, .operation = std::move(operation)};
}

const char* name_of(ServiceState state)
{
    switch (state) {
    case ServiceState::start_pending:
        return "startet";
    case ServiceState::running:
        return "läuft";
    case ServiceState::stop_pending:
        return "wird beendet";
    case ServiceState::stopped:
        break;
    }
    return "beendet";
}

// A command that gives up waiting has not undone what it asked of the manager: that goes on.
[[noreturn]] void fail_waiting(const Wait& wait, const std::string& reached)
{
    throw std::runtime_error("Der Dienst ist nach " + std::to_string(wait.limit.count()) + " s " + reached + "; "
                             + wait.operation + " geht weiter.");
}

void pause(const Wait& wait, ServiceState reached)
{
    if (std::chrono::steady_clock::now() >= wait.deadline)
        fail_waiting(wait, std::string("im Zustand \"") + name_of(reached) + "\"");
    std::this_thread::sleep_for(100ms);
}

// Polls, because the manager offers no notification that works everywhere.
void wait_for(ServiceManager& manager, const std::string& name, ServiceState wanted, const Wait& wait)
{
    for (ServiceState state; (state = manager.query(name)) != wanted;)
        pause(wait, state);
}

// The service reports itself running once it serves; one that stops on the way has failed.
void wait_until_running(ServiceManager& manager, const ServiceDefinition& service, const Wait& wait)
{
    for (ServiceState state; (state = manager.query(service.name)) != ServiceState::running;) {
        if (state == ServiceState::stopped) {
            std::string message = "Der Dienst hat sich beim Start beendet";
            if (const std::string reason = service.failure_reason ? service.failure_reason() : ""; !reason.empty())
                message += ": " + reason;
            if (const std::string code = manager.exit_code(service.name); !code.empty())
                message += " (" + code + ")";
            throw std::runtime_error(message);
        }
        pause(wait, state);
    }
}

// Sends the stop control and waits until the service has stopped and its process has ended.
void stop_and_wait_for_process(ServiceManager& manager, const std::string& name, const Wait& wait)
{
    const std::uint32_t process = manager.process_id(name);
    manager.stop(name);
    wait_for(manager, name, ServiceState::stopped, wait);
    if (process != 0 && !manager.wait_for_process_end(process, wait.deadline))
        fail_waiting(wait, "beendet, sein Prozess aber nicht");
}

// A service that is starting or stopping accepts no stop control, so it is waited for first. One that is stopped
// already, or whose start ends in a stop, is left so.
void stop_and_wait(ServiceManager& manager, const std::string& name, const Wait& wait)
{
    for (ServiceState state; (state = manager.query(name)) != ServiceState::stopped;) {
        if (state == ServiceState::running) {
            stop_and_wait_for_process(manager, name, wait);
            return;
        }
        pause(wait, state);
    }
}

ServiceRegistration registration_of(const ServiceDefinition& service, const Options& options)
{
    ServiceRegistration registration{.name = service.name, .display_name = service.display_name};
    if (const auto startup = options.values.find("startup"); startup != options.values.end())
        registration.start_type = parse_start_type(startup->second);
    if (const auto user = options.values.find("username"); user != options.values.end())
        registration.user_name = user->second;
    if (const auto password = options.values.find("password"); password != options.values.end())
        registration.password = password->second;
    registration.interactive = options.values.contains("interactive");
    return registration;
}

ServiceCommandOutcome carry_out(ServiceManager& manager, const ServiceDefinition& service, const Options& options,
                                std::ostream& out)
{
    const std::string& command = options.positional.front();
    const std::vector<std::string> arguments(options.positional.begin() + 1, options.positional.end());
    const std::string& name = service.name;
    const std::chrono::seconds wait = parse_wait(options);

    const std::string the_service = "Der Dienst " + name;
    if (command == "install" || command == "update") {
        const ServiceRegistration registration = registration_of(service, options);
        if (command == "install") {
            manager.install(registration);
            out << the_service << " ist installiert." << std::endl;
        } else {
            manager.update(registration);
            out << "Die Registrierung des Dienstes " << name << " ist geändert." << std::endl;
        }
    } else if (command == "remove") {
        // Else the manager would only mark it for deletion, and it would serve on until it stops.
        const bool was_running = manager.query(name) != ServiceState::stopped;
        if (was_running)
            stop_and_wait(manager, name, wait_of(30s, "das Beenden"));
        manager.remove(name);
        out << the_service << (was_running ? " ist beendet und entfernt." : " ist entfernt.") << std::endl;
    } else if (command == "start") {
        manager.start(name, arguments);
        if (wait > 0s) {
            wait_until_running(manager, service, wait_of(wait, "der Start"));
            const std::string serving = service.serving ? service.serving() : "";
            out << the_service << " läuft" << (serving.empty() ? "" : " und " + serving) << "." << std::endl;
        } else {
            out << the_service << " wird gestartet." << std::endl;
        }
    } else if (command == "stop") {
        // The manager refuses to stop a service that does not run, and says so.
        if (wait > 0s && manager.query(name) != ServiceState::stopped) {
            stop_and_wait(manager, name, wait_of(wait, "das Beenden"));
            out << the_service << " ist beendet." << std::endl;
        } else {
            manager.stop(name);
            out << the_service << " wird beendet." << std::endl;
        }
    } else if (command == "restart") {
        stop_and_wait(manager, name, wait_of(30s, "das Beenden"));
        manager.start(name, arguments);
        out << the_service << " wird neu gestartet." << std::endl;
    } else if (command == "debug") {
        out << the_service << " läuft in dieser Konsole; Strg+C beendet ihn." << std::endl;
        std::vector<std::string> start_arguments{name};
        start_arguments.insert(start_arguments.end(), arguments.begin(), arguments.end());
        const int exit_code = manager.run_in_console(name, start_arguments, service.factory);
        if (exit_code != 0)
            return {.exit_code = 1,
                    .error = "Der Dienst hat sich mit dem Exitcode " + std::to_string(exit_code) + " beendet."};
    }
    return {};
}

} // namespace

bool is_console_command(const std::vector<std::string>& words)
{
    try {
        const Options options = parse(words);
        return !options.positional.empty() && options.positional.front() == "debug";
    } catch (const UsageError&) {
        return false;
    }
}

ServiceCommandOutcome handle_service_command_line(ServiceManager& manager, const ServiceDefinition& service,
                                                  const std::vector<std::string>& words, std::ostream& out)
{
    const std::string program = words.empty() ? std::string() : words.front();
    try {
        const Options options = parse(words);
        check_command(options);
        return carry_out(manager, service, options, out);
    } catch (const UsageError& error) {
        out << error.message << "\n";
        write_service_usage(out, program);
        out.flush();
        return {.exit_code = 1, .error = error.message};
    } catch (const std::exception& error) {
        out << "Fehler: " << error.what() << std::endl;
        return {.exit_code = 1, .error = error.what()};
    }
}

} // namespace tavrinox::os
