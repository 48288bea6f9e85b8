/*
 * Drives handle_service_command_line with word lists and a FakeManager that records each call as a
 * line of text, then compares the calls, the exit code, the error and the printed text. The helper
 * handle builds a fresh manager for each command line, so no state passes from one case to the
 * next. Waiting is simulated by counting queries instead of by time: start and stop set a pending
 * state that later queries use up. Tests that need a setting handle does not offer build the
 * manager themselves.
 */
#include "platform/os/service_command_line.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/errors.h"

namespace tavrinox::os {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Records the calls; a service that is asked to stop shows as stopped after two queries.
class FakeManager final : public ServiceManager {
public:
    void run_dispatcher(const std::string&, const ServiceFactory&) override { calls.push_back("dispatcher"); }
    int run_in_console(const std::string& name, const std::vector<std::string>& arguments,
                       const ServiceFactory&) override
    {
        calls.push_back("debug " + name + joined(arguments));
        // Not zero, so that the debug case can show how a failing console run is reported: the 3
        // goes into the message, while the command itself exits with 1.
        return 3;
    }
    void install(const ServiceRegistration& registration) override
    {
        // Comes before the recording, here and in the other changing calls, so a refused call
        // leaves no entry in the list.
        fail_if_refusing();
        calls.push_back("install " + describe(registration));
    }
    void update(const ServiceRegistration& registration) override
    {
        fail_if_refusing();
        calls.push_back("update " + describe(registration));
    }
    void remove(const std::string& name) override
    {
        fail_if_refusing();
        calls.push_back("remove " + name);
    }
    void start(const std::string& name, const std::vector<std::string>& arguments) override
    {
        fail_if_refusing();
        calls.push_back("start " + name + joined(arguments));
        // The final state is stored at once, but query hides it behind the pending one for the
        // next two calls.
        settle_after(ServiceState::start_pending, ServiceState::running);
    }
    void stop(const std::string& name) override
    {
        fail_if_refusing();
        // As the real manager: no stop control while the start is pending.
        if (queries_until_settled > 0 && pending == ServiceState::start_pending)
            throw RuntimeError("ControlService: The service cannot accept control messages at this time. (1061)");
        calls.push_back("stop " + name);
        settle_after(ServiceState::stop_pending, ServiceState::stopped);
    }
    // Counts down one pending answer per call. After stop the count is 2, so the answers are
    // stop_pending, stop_pending, stopped; that is why a completed wait shows up as three "query"
    // entries in the expected lists.
    ServiceState query(const std::string&) override
    {
        calls.push_back("query");
        if (queries_until_settled > 0) {
            // With never_settles the count stays where it is, so the pending state is reported for
            // good and a wait can end only by its time limit.
            if (!never_settles)
                --queries_until_settled;
            return pending;
        }
        return state;
    }

    // In order of arrival, queries included, so the expected lists also fix how often the handler
    // asks.
    std::vector<std::string> calls;
    // The state behind any pending one; start and stop overwrite it through settle_after.
    ServiceState state = ServiceState::running;
    // For as many queries the service shows as `pending` before it is `state`.
    int queries_until_settled = 0;
    ServiceState pending = ServiceState::stop_pending;
    bool never_settles = false;
    // Makes install, update, remove, start and stop throw. Queries and the console run still work,
    // so a command that queries first gets as far as its first change.
    bool refuses = false;

private:
    // Replaces whatever count and pending state a test had set before, so a start or stop begins a
    // new transition of two queries.
    void settle_after(ServiceState on_the_way, ServiceState reached)
    {
        queries_until_settled = 2;
        pending = on_the_way;
        state = reached;
    }
    void fail_if_refusing() const
    {
        if (refuses)
            throw RuntimeError("OpenSCManager: Access is denied. (5)");
    }
    // The brackets keep word boundaries visible: {"a b", "--wait"} gives " [a b] [--wait]", which
    // differs from three separate words. No words give an empty text, hence plain "start Svc".
    static std::string joined(const std::vector<std::string>& words)
    {
        std::string text;
        for (const std::string& word : words)
            text += " [" + word + "]";
        return text;
    }
    static std::string describe(const ServiceRegistration& registration)
    {
        // Indexed by the numeric value of the start type, so the order here must match the
        // enumerators; a new one needs its name added, or the index runs past the end.
        static const char* const start_types[] = {"manual", "auto", "disabled", "delayed"};
        return registration.name + " '" + registration.display_name + "' "
            + (registration.start_type ? start_types[static_cast<int>(*registration.start_type)] : "(start type kept)")
            + " " + registration.user_name.value_or("(system)") + " " + registration.password.value_or("(none)")
            + (registration.interactive ? " interactive" : "");
    }
};

// The factory can stay empty because FakeManager never calls it. No serving text is set either;
// the test that needs one works on a copy.
const ServiceDefinition definition{.name = "Svc", .display_name = "The Service", .factory = {}};

// Holds copies of all that a command left behind, since the manager and the stream end with the
// call to handle.
struct Outcome {
    int exit_code;
    std::string error;
    std::vector<std::string> calls;
    std::string output;
};

// The last two parameters put the service into a transition before the command runs: the first so
// many queries show the pending state, and later ones show state.
Outcome handle(std::vector<std::string> words, bool refuses = false, ServiceState state = ServiceState::running,
               int queries_until_settled = 0, ServiceState pending = ServiceState::stop_pending)
{
    FakeManager manager;
    manager.refuses = refuses;
    manager.state = state;
    manager.queries_until_settled = queries_until_settled;
    manager.pending = pending;
    // The handler expects the program name as the first word, and the usage text repeats it; the
    // cases leave it out.
    words.insert(words.begin(), "prog.exe");
    std::ostringstream out;
    const ServiceCommandOutcome outcome = handle_service_command_line(manager, definition, words, out);
    return {outcome.exit_code, outcome.error, manager.calls, out.str()};
}

TEST(ServiceCommandLine, EachCommandReachesTheManagerWithItsOptions)
{
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> calls;
    };
    // Options may stand before or after the command, as "--name value" or "--name=value", until
    // "--" makes the rest plain words; so "--wait" after it reaches the service as an argument. A
    // restart queries once, stops, sees pending, pending, stopped and only then starts. For debug
    // the service name goes in front as the first argument, which gives [Svc] [-v].
    const std::vector<Case> cases = {
        {{"install"}, {"install Svc 'The Service' (start type kept) (system) (none)"}},
        {{"update"}, {"update Svc 'The Service' (start type kept) (system) (none)"}},
        {{"--username", R"(PRAXIS\dienst)", "--password=geheim", "--startup", "delayed", "--interactive", "install"},
         {R"(install Svc 'The Service' delayed PRAXIS\dienst geheim interactive)"}},
        {{"--startup=auto", "--perfmonini", "x.ini", "update"}, {"update Svc 'The Service' auto (system) (none)"}},
        {{"--startup", "disabled", "update"}, {"update Svc 'The Service' disabled (system) (none)"}},
        {{"install", "--startup", "auto", "--interactive"},
         {"install Svc 'The Service' auto (system) (none) interactive"}},
        {{"update", "--password=x"}, {"update Svc 'The Service' (start type kept) (system) x"}},
        {{"start", "--", "a b", "--wait"}, {"start Svc [a b] [--wait]"}},
        {{"--wait", "9", "start"}, {"start Svc", "query", "query", "query"}},
        {{"start", "a", "--wait", "9", "b"}, {"start Svc [a] [b]", "query", "query", "query"}},
        {{"--wait=9", "stop"}, {"query", "query", "stop Svc", "query", "query", "query"}},
        {{"stop", "--wait", "9"}, {"query", "query", "stop Svc", "query", "query", "query"}},
        {{"stop"}, {"stop Svc"}},
        {{"restart", "x"}, {"query", "stop Svc", "query", "query", "query", "start Svc [x]"}},
        {{"debug", "-v"}, {"debug Svc [Svc] [-v]"}},
    };
    for (const Case& c : cases) {
        const Outcome outcome = handle(c.words);
        EXPECT_EQ(outcome.calls, c.calls) << c.words.back();
        // The fake's console run returns 3, so debug is the one case here that must fail.
        const bool debug = c.words.front() == "debug";
        EXPECT_EQ(outcome.exit_code, debug ? 1 : 0) << c.words.back();
        EXPECT_EQ(outcome.error, debug ? "Der Dienst hat sich mit dem Exitcode 3 beendet." : "") << c.words.back();
    }
}

// One line names the service and what became of it.
TEST(ServiceCommandLine, EachCommandSaysInOneLineWhatBecameOfTheService)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"install"}, "Der Dienst Svc ist installiert.\n"},
        {{"update"}, "Die Registrierung des Dienstes Svc ist geändert.\n"},
        {{"start"}, "Der Dienst Svc wird gestartet.\n"},
        {{"start", "--wait", "9"}, "Der Dienst Svc läuft und nimmt Anfragen auf Port 5000 an.\n"},
        {{"stop"}, "Der Dienst Svc wird beendet.\n"},
        {{"stop", "--wait", "9"}, "Der Dienst Svc ist beendet.\n"},
        {{"restart"}, "Der Dienst Svc wird neu gestartet.\n"},
    };
    for (const auto& [words, output] : cases) {
        FakeManager manager;
        // A start begins from a stopped service, the other commands from a running one.
        manager.state = words.front() == "start" ? ServiceState::stopped : ServiceState::running;
        ServiceDefinition serving = definition;
        // Shows up only after a start that waited, because only then is the service known to run;
        // a start without waiting just says that it was requested.
        serving.serving = [] { return std::string("nimmt Anfragen auf Port 5000 an"); };
        std::vector<std::string> command_line = words;
        command_line.insert(command_line.begin(), "prog.exe");
        std::ostringstream out;
        EXPECT_EQ(handle_service_command_line(manager, serving, command_line, out).exit_code, 0);
        EXPECT_EQ(out.str(), output);
    }
}

// The manager would only mark a running service for deletion: it would serve on, and its name stay taken.
TEST(ServiceCommandLine, RemoveStopsARunningServiceAndWaitsForItFirst)
{
    // The service runs and settles two queries after the stop, so the third query after it sees
    // stopped and remove may follow.
    const Outcome running = handle({"remove"});
    EXPECT_EQ(running.calls,
              (std::vector<std::string>{"query", "query", "stop Svc", "query", "query", "query", "remove Svc"}));
    EXPECT_EQ(running.output, "Der Dienst Svc ist beendet und entfernt.\n");

    // Already on its way down: one query sees stop_pending, the next stopped, and no second stop
    // is sent.
    const Outcome stopping = handle({"remove"}, false, ServiceState::stopped, 1);
    EXPECT_EQ(stopping.calls, (std::vector<std::string>{"query", "query", "remove Svc"}));

    const Outcome stopped = handle({"remove"}, false, ServiceState::stopped);
    EXPECT_EQ(stopped.calls, (std::vector<std::string>{"query", "remove Svc"}));
    // Without "beendet", as this command did not have to stop anything.
    EXPECT_EQ(stopped.output, "Der Dienst Svc ist entfernt.\n");
    EXPECT_EQ(stopped.exit_code, 0);
}

TEST(ServiceCommandLine, AMissingOrUnknownCommandOrABadOptionGivesTheUsageAndExitCode1)
{
    // Covers the order of the checks too: in "frob --bogus" the unknown option is reported before
    // the unknown command. A single dash does not make an option, so "-standalone" counts as the
    // command. After "--", "--startup" is a surplus word and no longer an option.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "Kein Befehl angegeben."},
        {{"frobnicate"}, "Unbekannter Befehl: 'frobnicate'"},
        {{"-standalone", "install"}, "Unbekannter Befehl: '-standalone'"},
        {{"--standalone"}, "Unbekannte Option: --standalone"},
        {{"--startup", "sometimes", "install"},
         "'sometimes' ist keine Startart; möglich sind manual, auto, disabled und delayed."},
        {{"--wait", "soon", "start"}, "--wait braucht eine Anzahl Sekunden."},
        {{"--interactive=yes", "install"}, "Die Option --interactive nimmt keinen Wert an."},
        {{"--password"}, "Die Option --password braucht einen Wert."},
        {{"start", "--wait"}, "Die Option --wait braucht einen Wert."},
        {{"update", "foo"}, "'update' nimmt keine weiteren Wörter an: 'foo'"},
        {{"remove", "bitte"}, "'remove' nimmt keine weiteren Wörter an: 'bitte'"},
        {{"stop", "now"}, "'stop' nimmt keine weiteren Wörter an: 'now'"},
        {{"install", "--", "--startup", "auto"}, "'install' nimmt keine weiteren Wörter an: '--startup'"},
        {{"--wait", "30", "install"}, "Die Option --wait gilt nicht für 'install'."},
        {{"restart", "--wait", "30"}, "Die Option --wait gilt nicht für 'restart'."},
        {{"start", "--startup", "auto"}, "Die Option --startup gilt nicht für 'start'."},
        {{"frob", "--bogus"}, "Unbekannte Option: --bogus"},
    };
    for (const auto& [words, message] : cases) {
        const Outcome outcome = handle(words);
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.error, message);
        // The whole line is checked before the manager is asked for anything, so a bad option
        // cannot leave a half-done change.
        EXPECT_THAT(outcome.calls, IsEmpty());
        EXPECT_THAT(outcome.output, HasSubstr(message));
        EXPECT_THAT(outcome.output,
                    HasSubstr("Aufruf: 'prog.exe [Optionen] install|update|remove|start [...]|stop|"
                              "restart [...]|debug [...]'"));
    }
}

TEST(ServiceCommandLine, ACommandTheManagerRefusesExitsWith1AndSaysWhy)
{
    // The word "geheim" appears as a password in both spellings and as a start argument, so that
    // the check below can prove that the error output repeats neither.
    const std::vector<std::vector<std::string>> commands = {{"--password", "geheim", "install"},
                                                            {"update", "--password=geheim"},
                                                            {"remove"},
                                                            {"start", "geheim"},
                                                            {"stop"}};
    for (const std::vector<std::string>& words : commands) {
        // For remove the refusal comes from the stop, since the service is running and its queries
        // succeed.
        const Outcome outcome = handle(words, true);
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.error, "OpenSCManager: Access is denied. (5)");
        EXPECT_EQ(outcome.output, "Fehler: OpenSCManager: Access is denied. (5)\n");
        EXPECT_THAT(outcome.output, ::testing::Not(HasSubstr("geheim")));
    }
}

// A start still pending accepts no stop; a stop that waits waits for it to end first.
TEST(ServiceCommandLine, AStopThatWaitsWaitsForAPendingStartToEndAndThenStops)
{
    // Three queries show start_pending and the fourth running; only then is the stop sent. An
    // earlier one would make the fake throw error 1061.
    const Outcome starting =
        handle({"stop", "--wait", "9"}, false, ServiceState::running, 3, ServiceState::start_pending);
    EXPECT_EQ(starting.exit_code, 0) << starting.error;
    EXPECT_EQ(starting.calls,
              (std::vector<std::string>{"query", "query", "query", "query", "stop Svc", "query", "query", "query"}));

    // The pending start ends in stopped instead of running, and the command still counts as a
    // success because the service is down.
    const Outcome failing =
        handle({"stop", "--wait", "9"}, false, ServiceState::stopped, 1, ServiceState::start_pending);
    EXPECT_EQ(failing.exit_code, 0) << failing.error;

    // Without --wait the stop is sent straight into the pending start, and the manager's error
    // reaches the caller.
    const Outcome at_once = handle({"stop"}, false, ServiceState::running, 3, ServiceState::start_pending);
    EXPECT_EQ(at_once.exit_code, 1);
    EXPECT_THAT(at_once.error, HasSubstr("(1061)"));
}

// The command has asked the manager for a change, which goes on after the wait.
TEST(ServiceCommandLine, AWaitThatEndsNamesTheStateReachedAndThatTheChangeGoesOn)
{
    // The field pending is the state expected after the command, not one set up beforehand.
    struct Case {
        std::vector<std::string> words;
        ServiceState before;
        ServiceState pending;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"--wait", "1", "start"},
         ServiceState::stopped,
         ServiceState::start_pending,
         "Der Dienst ist nach 1 s im Zustand \"startet\"; der Start geht weiter."},
        {{"stop", "--wait=1"},
         ServiceState::running,
         ServiceState::stop_pending,
         "Der Dienst ist nach 1 s im Zustand \"wird beendet\"; das Beenden geht weiter."},
    };
    for (const Case& c : cases) {
        FakeManager manager;
        manager.state = c.before;
        // Keeps the transition open, so the wait of one second really has to run out in each case.
        manager.never_settles = true;
        std::vector<std::string> words = c.words;
        words.insert(words.begin(), "prog.exe");
        std::ostringstream out;
        const ServiceCommandOutcome outcome = handle_service_command_line(manager, definition, words, out);
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.error, c.error);
        // The fake begins with stop_pending, so the start case also proves that the start reached
        // the manager.
        EXPECT_EQ(manager.pending, c.pending);
    }
}

// The one command that keeps the console, which shows what the service logs.
TEST(ServiceCommandLine, OnlyDebugRunsInTheConsole)
{
    // Here the program name is part of the words. What counts is the command and not the mere
    // presence of "debug": after "start" it is an argument, and a line with an unknown option is
    // no console command at all.
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{"prog", "debug"}, true},
        {{"prog", "debug", "--", "-v"}, true},
        {{"prog", "start", "debug"}, false},
        {{"prog", "--bogus", "debug"}, false},
        {{"prog"}, false},
    };
    for (const auto& [words, is_console] : cases)
        EXPECT_EQ(is_console_command(words), is_console) << words.back();
}

TEST(ServiceCommandLine, WithoutAServiceManagerEveryCommandFails)
{
    // The real manager of a platform that has no service control, so this test holds only where
    // the build provides that one.
    const auto manager = system_service_manager();
    for (const std::string command : {"install", "remove", "start", "stop", "debug"}) {
        std::ostringstream out;
        // The handler turns the failure into exit code 1 and a printed message, whereas the direct
        // call to run_dispatcher below lets the exception through.
        EXPECT_EQ(handle_service_command_line(*manager, definition, {"prog", command}, out).exit_code, 1);
        EXPECT_THAT(out.str(), HasSubstr("keine Dienstverwaltung"));
    }
    EXPECT_THROW(manager->run_dispatcher("Svc", {}), NotImplementedError);
}

} // namespace
} // namespace tavrinox::os
