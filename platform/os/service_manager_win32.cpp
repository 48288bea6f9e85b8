/*
 * Runs the program as a Windows service or in a console, and carries out the administrator's
 * commands on the registration of a service. The service path leads from run_dispatcher() through
 * the global `dispatch` to service_main(), which creates the one HostedService; this builds the
 * Service with the factory, runs it and reports its states. Controls arrive on another thread, so
 * the reported state and the service pointer have a mutex each. The administrative commands open
 * the service anew for each call, and fail() turns the last Windows error into an exception.
 */
#include "platform/os/service_manager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <windows.h>

#include "platform/errors.h"
#include "platform/os/wide_win32.h"

namespace tavrinox::os {
namespace {

using win32::narrow;
using win32::widen;

// The errors that an administrator meets with the service commands, in the words of the rest of the program.
const char* text_of(DWORD code)
{
    switch (code) {
    case ERROR_ACCESS_DENIED:
        return "Zugriff verweigert; Dienstbefehle brauchen eine Eingabeaufforderung als Administrator";
    case ERROR_SERVICE_DOES_NOT_EXIST:
        return "Der Dienst ist nicht installiert";
    case ERROR_SERVICE_EXISTS:
        return "Der Dienst ist bereits installiert";
    case ERROR_DUPLICATE_SERVICE_NAME:
        return "Ein anderer Dienst trägt diesen Namen schon";
    case ERROR_SERVICE_MARKED_FOR_DELETE:
        return "Der Dienst ist zum Entfernen vorgemerkt und wird entfernt, sobald er beendet ist";
    case ERROR_SERVICE_ALREADY_RUNNING:
        return "Der Dienst läuft bereits";
    case ERROR_SERVICE_NOT_ACTIVE:
        return "Der Dienst läuft nicht";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
        return "Der Dienst nimmt gerade keinen Steuerbefehl an, weil er startet oder beendet wird";
    case ERROR_INVALID_SERVICE_CONTROL:
        return "Der Dienst nimmt diesen Steuerbefehl jetzt nicht an";
    case ERROR_SERVICE_DISABLED:
        return "Der Dienst ist deaktiviert";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
        return "Der Dienst hat nicht rechtzeitig geantwortet";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
        return "Das Programm wurde nicht von der Dienstverwaltung gestartet";
    case ERROR_INVALID_SERVICE_ACCOUNT:
        return "Dieses Konto gibt es nicht";
    case ERROR_SERVICE_LOGON_FAILED:
        return "Die Anmeldung mit dem Konto ist fehlgeschlagen";
    case ERROR_INVALID_LEVEL:
        return "Diese Dienstverwaltung kennt die Einstellung nicht";
    default:
        // Null tells fail() that there is no text of ours, and it hands the code to win32::fail()
        // instead.
        return nullptr;
    }
}

// Throws the last error of the service manager, with its code in brackets; an error that has no text of ours keeps
// the system's, after the name of the call that failed.
[[noreturn]] void fail(const std::string& what)
{
    // Read before anything else, because later Windows calls can overwrite the last error of the
    // thread. The handles that callers still hold are closed only when the exception unwinds,
    // after the code has been read.
    const DWORD code = ::GetLastError();
    const char* text = text_of(code);
    if (!text)
        win32::fail(what, code);
    // For a service that is not installed, code 1060, this gives "Der Dienst ist nicht installiert
    // (1060)".
    const std::string message = std::string(text) + " (" + std::to_string(code) + ")";
    if (code == ERROR_ACCESS_DENIED)
        throw PermissionError(message);
    throw RuntimeError(message);
}

// Lets unique_ptr own a handle of the service manager. A null handle never gets here, since
// unique_ptr calls its deleter only for a pointer that is not null.
struct ServiceHandleCloser {
    void operator()(SC_HANDLE handle) const { ::CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// Connects to the manager of this computer. The result is never null: a refused connection throws.
// `access` should name only what the command needs, as connecting takes fewer rights than creating
// a service.
ServiceHandle open_manager(DWORD access)
{
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, access));
    if (!manager)
        fail("OpenSCManager");
    return manager;
}

// The manager's handle is closed on return; the service's handle stays valid without it. `access`
// must cover each later call on the handle, or that call fails with access denied although the
// opening succeeded.
ServiceHandle open_service(const std::string& name, DWORD access)
{
    const ServiceHandle manager = open_manager(SC_MANAGER_CONNECT);
    ServiceHandle service(::OpenServiceW(manager.get(), widen(name).c_str(), access));
    if (!service)
        fail("OpenService");
    return service;
}

DWORD win32_start_type(StartType type)
{
    switch (type) {
    case StartType::manual:
        return SERVICE_DEMAND_START;
    case StartType::automatic:
    // Windows has no start type of its own for the delayed start: it is an automatic start with an
    // extra flag, which configure_recovery() sets afterwards.
    case StartType::delayed_automatic:
        return SERVICE_AUTO_START;
    case StartType::disabled:
        return SERVICE_DISABLED;
    }
    // Reached only by a value outside the enumeration.
    return SERVICE_DEMAND_START;
}

// The path to register: the one given, or else that of the running program. It comes without
// quotes, as the event source needs it; command_of() adds them for the service manager.
std::wstring executable_of(const ServiceRegistration& registration)
{
    if (!registration.executable.empty())
        return widen(registration.executable);
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            fail("GetModuleFileName");
        // A path that does not fit is cut off and the full buffer size returned, so only a smaller
        // length proves that it is whole. With a path of 300 characters, the first call returns
        // 260, the buffer grows to 520, and the second call returns 300, to which the string is
        // then shortened.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::wstring command_of(const ServiceRegistration& registration)
{
    // Quoted, or a folder name with a blank would be read as a program and its arguments.
    return L"\"" + executable_of(registration) + L"\"";
}

struct KeyCloser {
    void operator()(HKEY key) const { ::RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// The last part of the key must be the name that HostedService gives to RegisterEventSourceW, or
// the Event Viewer finds no texts for the entries.
std::wstring event_source_key(const std::string& name)
{
    return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + widen(name);
}

// Tells the Event Viewer where the texts of the service's entries are: in the message table of the program itself.
void register_event_source(const ServiceRegistration& registration)
{
    HKEY created = nullptr;
    // An existing key is opened rather than refused, so update() can call this for a service that
    // install() has already registered.
    LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, event_source_key(registration.name).c_str(), 0, nullptr,
                                       REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &created, nullptr);
    // Registry functions return their error instead of setting the last error, so the status is
    // passed on directly and fail() would report the wrong code here.
    if (status != ERROR_SUCCESS)
        win32::fail("RegCreateKeyEx (event source)", static_cast<DWORD>(status));
    const Key key(created);
    const std::wstring file = executable_of(registration);
    // The size is in bytes and includes the terminating null: a path of 10 characters gives (10 +
    // 1) * 2 = 22 bytes.
    status =
        ::RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                         static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS)
        win32::fail("RegSetValueEx (EventMessageFile)", static_cast<DWORD>(status));
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    status = ::RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                              sizeof(types));
    if (status != ERROR_SUCCESS)
        win32::fail("RegSetValueEx (TypesSupported)", static_cast<DWORD>(status));
}

void unregister_event_source(const std::string& name)
{
    const LSTATUS status = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, event_source_key(name).c_str());
    // A missing key is no error, so a service whose event source was never registered can be
    // removed too.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        win32::fail("RegDeleteKey (event source)", static_cast<DWORD>(status));
}

// Settings beyond CreateService: a failed service is restarted, and the delayed start where asked for.
void configure_recovery(SC_HANDLE service, const ServiceRegistration& registration)
{
    // Without a start type in the registration, the stored delay setting stays untouched.
    if (registration.start_type) {
        // A manager that knows no delayed start (as Wine's) can still register every other start type.
        const bool is_delayed = registration.start_type == StartType::delayed_automatic;
        // Written for the other start types as well, with FALSE, to clear a delay that an earlier
        // registration may have set. On a manager that answers ERROR_INVALID_LEVEL, a manual start
        // therefore passes, while a delayed start throws.
        SERVICE_DELAYED_AUTO_START_INFO delayed{is_delayed};
        if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)
            && (is_delayed || ::GetLastError() != ERROR_INVALID_LEVEL))
            fail("ChangeServiceConfig2 (delayed start)");
    }

    // The delays are in milliseconds: restart 5 seconds after the first and the second failure,
    // and 60 seconds after the third. Windows repeats the last action for further failures.
    SC_ACTION restart[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW actions{};
    // In seconds, unlike the delays above: after a day without a failure the count starts again at
    // the first action.
    actions.dwResetPeriod = 24 * 60 * 60;
    // Must match the length of `restart`, since Windows reads that many entries from the array.
    actions.cActions = 3;
    actions.lpsaActions = restart;
    if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions))
        fail("ChangeServiceConfig2 (failure actions)");
    // Also a stop with an exit code other than 0 counts as a failure, not only the end of the process.
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    ::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
}

// What ChangeServiceConfig can give back.
struct StoredConfig {
    DWORD type = 0;
    DWORD start_type = 0;
    DWORD error_control = 0;
    std::wstring command;
    std::wstring account;
    std::wstring display_name;
};

StoredConfig stored_config(SC_HANDLE service)
{
    // The first call has no room for a result and serves only to learn the size, so its failure is
    // expected. The size exceeds that of the structure, because the strings it points to are
    // placed in the same buffer.
    DWORD needed = 0;
    ::QueryServiceConfigW(service, nullptr, 0, &needed);
    // At least the size of the structure, also if the first call has failed for another reason and
    // left `needed` at 0; the second call then reports the real error.
    std::vector<std::byte> buffer(std::max<DWORD>(needed, sizeof(QUERY_SERVICE_CONFIGW)));
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!::QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed))
        fail("QueryServiceConfig");
    // Copies the text out of the buffer, which is gone after the return, and turns a null pointer
    // into an empty string.
    const auto text = [](const wchar_t* value) { return value ? std::wstring(value) : std::wstring(); };
    return {.type = config->dwServiceType,
            .start_type = config->dwStartType,
            .error_control = config->dwErrorControl,
            .command = text(config->lpBinaryPathName),
            .account = text(config->lpServiceStartName),
            .display_name = text(config->lpDisplayName)};
}

ServiceState state_of(DWORD state)
{
    switch (state) {
    case SERVICE_STOPPED:
        return ServiceState::stopped;
    case SERVICE_START_PENDING:
    case SERVICE_CONTINUE_PENDING:
        return ServiceState::start_pending;
    case SERVICE_STOP_PENDING:
    case SERVICE_PAUSE_PENDING:
        return ServiceState::stop_pending;
    // A paused service also lands here and counts as running, as ServiceState is given no paused
    // state in this mapping.
    default:
        return ServiceState::running;
    }
}

WORD win32_event_type(EventType type)
{
    switch (type) {
    case EventType::information:
        return EVENTLOG_INFORMATION_TYPE;
    case EventType::warning:
        return EVENTLOG_WARNING_TYPE;
    case EventType::error:
        return EVENTLOG_ERROR_TYPE;
    }
    return EVENTLOG_ERROR_TYPE;
}

// The event identifiers of this program's entries, severity bits included: those of the message table that
// cmake/event_messages.mc makes.
constexpr DWORD started_event_id = 0x40000001;

// The top hexadecimal digit holds the severity: 4 for information, 8 for a warning, C for an
// error. The low digits are the number of the message. Each of these messages gets a single string
// from log_event().
DWORD text_event_id(EventType type)
{
    switch (type) {
    case EventType::information:
        return 0x40000002;
    case EventType::warning:
        return 0x80000003;
    case EventType::error:
        return 0xC0000004;
    }
    return 0xC0000004;
}

// While a service is being built, tells the manager every second that its start is under way, with a new checkpoint
// each time, so that it neither gives up on it nor takes it for hung.
class PendingStart {
public:
    static constexpr std::chrono::seconds interval{1};

    // `beat` reports the pending start, unless it is over.
    explicit PendingStart(std::function<void()> beat)
        : thread_([this, beat = std::move(beat)] {
            // The lock is held while `beat` runs and released only while waiting. The destructor
            // can therefore set the flag only between two beats, and no beat follows once it has.
            std::unique_lock lock(mutex_);
            // The first beat comes at once, not after the first interval. Later ones follow each
            // second until the predicate sees is_over_, which also guards against spurious
            // wake-ups.
            do
                beat();
            while (!ended_.wait_for(lock, interval, [this] { return is_over_; }));
        })
    {
    }

    // Returns only after the thread has ended, so whatever `beat` refers to need not outlive this
    // object. The notification spares the rest of the interval.
    ~PendingStart()
    {
        {
            const std::scoped_lock lock(mutex_);
            is_over_ = true;
        }
        ended_.notify_one();
        thread_.join();
    }

    PendingStart(const PendingStart&) = delete;
    PendingStart& operator=(const PendingStart&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool is_over_ = false;
    // Must stay the last member: the thread starts in the constructor's initializer list and uses
    // the mutex, the condition variable and the flag, which have to be constructed before it.
    std::thread thread_;
};

// The service as the Service Control Manager runs it. There is one per process.
class HostedService final : public ServiceControl {
public:
    HostedService(const std::string& name, SERVICE_STATUS_HANDLE status_handle)
        : name_(name)
        , status_handle_(status_handle)
        , event_source_(::RegisterEventSourceW(nullptr, widen(name).c_str()))
    {
    }
    ~HostedService() override
    {
        if (event_source_)
            ::DeregisterEventSource(event_source_);
    }

    void report_status(ServiceState state, std::chrono::milliseconds wait_hint = std::chrono::seconds(5)) override
    {
        report(state, wait_hint, 0);
    }

    // Called by the PendingStart thread each second. Check and report share one lock; otherwise
    // the service could report itself running in between and be set back to pending. After the
    // first other state, the call does nothing.
    void report_pending_start()
    {
        const std::scoped_lock lock(mutex_);
        if (last_state_ == ServiceState::start_pending)
            report_locked(ServiceState::start_pending, std::chrono::seconds(5), 0);
    }

    void report(ServiceState state, std::chrono::milliseconds wait_hint, int exit_code)
    {
        const std::scoped_lock lock(mutex_);
        report_locked(state, wait_hint, exit_code);
    }

    // The caller must hold mutex_, which guards checkpoint_ and last_state_ and keeps reports from
    // different threads in order. The mutex is not recursive, so report_pending_start() has to
    // call this and not report().
    void report_locked(ServiceState state, std::chrono::milliseconds wait_hint, int exit_code)
    {
        SERVICE_STATUS status{};
        status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        switch (state) {
        case ServiceState::start_pending:
            status.dwCurrentState = SERVICE_START_PENDING;
            break;
        case ServiceState::running:
            status.dwCurrentState = SERVICE_RUNNING;
            break;
        case ServiceState::stop_pending:
            status.dwCurrentState = SERVICE_STOP_PENDING;
            break;
        case ServiceState::stopped:
            status.dwCurrentState = SERVICE_STOPPED;
            break;
        }
        const bool is_settled = state == ServiceState::running || state == ServiceState::stopped;
        // No stop is accepted while the service starts, since service_ may not exist yet, nor
        // after it has stopped. While running or stopping it is accepted.
        status.dwControlsAccepted =
            state == ServiceState::start_pending || state == ServiceState::stopped ? 0 : SERVICE_ACCEPT_STOP;
        // Windows looks at the service's own exit code only when this field says
        // ERROR_SERVICE_SPECIFIC_ERROR. An exit code of 1 is thus reported as 1066 with the
        // specific code 1, and 0 as NO_ERROR.
        status.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
        status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_code);
        // Grows with each pending report and is never reset, only sent as 0 in a settled state.
        // Three reports of a pending start send 1, 2 and 3, running sends 0, and the following
        // pending stop sends 4.
        status.dwCheckPoint = is_settled ? 0 : ++checkpoint_;
        status.dwWaitHint = static_cast<DWORD>(wait_hint.count());
        last_state_ = state;
        ::SetServiceStatus(status_handle_, &status);
    }

    void log_event(EventType type, const std::string& text) override { write(type, text_event_id(type), {text}); }

    // The message for the start takes two strings, unlike those of log_event(): the service name
    // and an empty one.
    void log_started() override { write(EventType::information, started_event_id, {name_, {}}); }

    void run(const ServiceFactory& factory, std::vector<std::string> arguments)
    {
        // Stays 1 when the factory or the service throws, so that the manager sees a failure and
        // applies the restart actions.
        int exit_code = 1;
        {
            // Until the service reports itself running once it serves.
            const PendingStart pending([this] { report_pending_start(); });
            try {
                {
                    // The factory runs without service_mutex_, which is taken only to hand the
                    // finished service to handle_control() on the other thread.
                    auto service = factory(*this, std::move(arguments));
                    const std::scoped_lock lock(service_mutex_);
                    service_ = std::move(service);
                }
                // Read without the lock, as only this thread ever writes service_. The lock must
                // not be held during run() either, or a stop would wait for the very run that it
                // is meant to end.
                exit_code = service_->run();
            } catch (const std::exception& error) {
                log_event(EventType::error, error.what());
            }
        }
        // The PendingStart thread has been joined by now, so no report of a pending start can
        // follow this one.
        report_status(ServiceState::stop_pending);
        report(ServiceState::stopped, std::chrono::milliseconds(0), exit_code);
    }

    void handle_control(DWORD control)
    {
        switch (control) {
        case SERVICE_CONTROL_STOP: {
            // Keeps service_ from being set while it is tested and used. The service's stop() runs
            // on the thread that delivers the controls.
            const std::scoped_lock lock(service_mutex_);
            if (service_)
                service_->stop();
            break;
        }
        case SERVICE_CONTROL_INTERROGATE:
            // The manager asks for the current state, and sending the last one again is the
            // answer. last_state() has released mutex_ before report_status() takes it.
            report_status(last_state());
            break;
        default:
            std::printf("Unknown control status - %lu\n", static_cast<unsigned long>(control));
            std::fflush(stdout);
        }
    }

private:
    ServiceState last_state() const
    {
        const std::scoped_lock lock(mutex_);
        return last_state_;
    }

    void write(EventType type, DWORD event_id, const std::vector<std::string>& strings)
    {
        // Without an event source the entry is dropped silently; logging must not stop the
        // service.
        if (!event_source_)
            return;
        std::vector<std::wstring> wide;
        for (const std::string& text : strings)
            wide.push_back(widen(text));
        // Taken only once `wide` is complete: a growing vector moves its strings, and pointers
        // into short ones would then dangle.
        std::vector<const wchar_t*> pointers;
        for (const std::wstring& text : wide)
            pointers.push_back(text.c_str());
        ::ReportEventW(event_source_, win32_event_type(type), 0, event_id, nullptr, static_cast<WORD>(pointers.size()),
                       0, pointers.data(), nullptr);
    }

    const std::string name_;
    const SERVICE_STATUS_HANDLE status_handle_;
    const HANDLE event_source_;
    mutable std::mutex mutex_;
    DWORD checkpoint_ = 0;
    ServiceState last_state_ = ServiceState::start_pending;
    std::mutex service_mutex_;
    std::unique_ptr<Service> service_;
};

// What the C callbacks of the dispatcher reach: set before the dispatcher starts, for its one service.
struct Dispatch {
    std::string name;
    // Not owned. It points to the caller's factory, which remains valid because run_dispatcher()
    // returns only after the dispatcher has ended.
    const ServiceFactory* factory = nullptr;
    // Exists from the registration of the control handler on; a control that comes earlier is ignored.
    std::atomic<HostedService*> hosted{nullptr};
};
Dispatch dispatch;

DWORD WINAPI handle_control(DWORD control, DWORD, void*, void*)
{
    if (HostedService* hosted = dispatch.hosted.load())
        hosted->handle_control(control);
    return NO_ERROR;
}

// Runs on a thread that the dispatcher starts. By Windows convention the first argument is the
// service name, followed by those given to start().
void WINAPI service_main(DWORD argc, wchar_t** argv)
{
    std::vector<std::string> arguments;
    for (DWORD i = 0; i < argc; ++i)
        arguments.push_back(narrow(argv[i]));
    // Puts the name in front even if Windows passes nothing, so the factory can count on a first
    // argument.
    if (arguments.empty())
        arguments.push_back(dispatch.name);

    const SERVICE_STATUS_HANDLE status_handle =
        ::RegisterServiceCtrlHandlerExW(widen(dispatch.name).c_str(), handle_control, nullptr);
    if (!status_handle)
        return;
    // Lives until the process ends: the manager may still deliver a control after the service has stopped.
    static HostedService hosted(dispatch.name, status_handle);
    dispatch.hosted = &hosted;
    hosted.run(*dispatch.factory, std::move(arguments));
}

// The service in a console: status reports go nowhere, events to standard output, Ctrl+C stops it.
class ConsoleService final : public ServiceControl {
public:
    void report_status(ServiceState, std::chrono::milliseconds) override { }
    void log_event(EventType, const std::string& text) override { std::cout << text << std::endl; }
    void log_started() override { std::cout << "Der Dienst ist gestartet." << std::endl; }
};

std::atomic<Service*> console_service{nullptr};

// Windows calls this on a thread of its own, so the pointer to the service is atomic.
BOOL WINAPI handle_console_control(DWORD control)
{
    // FALSE passes other events, such as the closing of the window, to the next handler. TRUE
    // below keeps the default handler from ending the process, so that run() can return in its own
    // time.
    if (control != CTRL_C_EVENT && control != CTRL_BREAK_EVENT)
        return FALSE;
    std::cout << "Der Dienst wird beendet." << std::endl;
    if (Service* service = console_service.load())
        service->stop();
    return TRUE;
}

class WindowsServiceManager final : public ServiceManager {
public:
    void run_dispatcher(const std::string& name, const ServiceFactory& factory) override
    {
        dispatch.name = name;
        dispatch.factory = &factory;
        std::wstring wide_name = widen(name);
        // The empty entry marks the end of the table. The name is taken through data() because the
        // table wants a pointer to writable text.
        SERVICE_TABLE_ENTRYW table[] = {{wide_name.data(), service_main}, {nullptr, nullptr}};
        // Blocks until the service has stopped. A program started by hand fails here at once, with
        // the text that the service manager did not start it.
        if (!::StartServiceCtrlDispatcherW(table))
            fail("StartServiceCtrlDispatcher");
    }

    int run_in_console(const std::string&, const std::vector<std::string>& arguments,
                       const ServiceFactory& factory) override
    {
        // Declared before the service, which receives a reference to it, and so destroyed after
        // it.
        ConsoleService control;
        const std::unique_ptr<Service> service = factory(control, arguments);
        // Set before the handler is installed, so that the first Ctrl+C already finds the service.
        console_service = service.get();
        ::SetConsoleCtrlHandler(handle_console_control, TRUE);
        const int exit_code = service->run();
        ::SetConsoleCtrlHandler(handle_console_control, FALSE);
        console_service = nullptr;
        return exit_code;
    }

    void install(const ServiceRegistration& registration) override
    {
        const ServiceHandle manager = open_manager(SC_MANAGER_CREATE_SERVICE);
        // The optional decides between a null pointer and a text. For a new service, no account
        // name means the LocalSystem account. The strings are kept in variables because the call
        // takes pointers into them.
        const std::wstring user = registration.user_name ? widen(*registration.user_name) : std::wstring();
        const std::wstring password = registration.password ? widen(*registration.password) : std::wstring();
        const DWORD type = SERVICE_WIN32_OWN_PROCESS | (registration.interactive ? SERVICE_INTERACTIVE_PROCESS : 0);
        // Full access, because the same handle is used to set the recovery actions and, if that
        // fails, to delete the service again.
        const ServiceHandle service(::CreateServiceW(
            manager.get(), widen(registration.name).c_str(), widen(registration.display_name).c_str(),
            SERVICE_ALL_ACCESS, type, win32_start_type(registration.start_type.value_or(StartType::manual)),
            SERVICE_ERROR_NORMAL, command_of(registration).c_str(), nullptr, nullptr, nullptr,
            registration.user_name ? user.c_str() : nullptr, registration.password ? password.c_str() : nullptr));
        if (!service)
            fail("CreateService");
        // A service is installed with all of its settings or not at all.
        try {
            configure_recovery(service.get(), registration);
            register_event_source(registration);
        } catch (const RuntimeError&) {
            ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, event_source_key(registration.name).c_str());
            ::DeleteService(service.get());
            // The results of the clean-up are ignored, so the caller gets the error that stopped
            // the installation.
            throw;
        }
    }

    // The command line is written anew each time: without an executable in the registration, the
    // service is pointed to the program that carries out the update.
    void update(const ServiceRegistration& registration) override
    {
        const ServiceHandle service = open_service(registration.name, SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG);
        // Read before the change, as both the desktop access below and the way back after a
        // failure depend on the old values.
        const StoredConfig before = stored_config(service.get());
        // Here a null pointer leaves the stored account or password as it is, unlike in install().
        const std::wstring user = registration.user_name ? widen(*registration.user_name) : std::wstring();
        const std::wstring password = registration.password ? widen(*registration.password) : std::wstring();
        // Like the start type, the desktop access stays as it was unless the command asks for it.
        const bool is_interactive = registration.interactive || (before.type & SERVICE_INTERACTIVE_PROCESS) != 0;
        const DWORD type = SERVICE_WIN32_OWN_PROCESS | (is_interactive ? SERVICE_INTERACTIVE_PROCESS : 0);
        const DWORD start_type =
            registration.start_type ? win32_start_type(*registration.start_type) : SERVICE_NO_CHANGE;
        if (!::ChangeServiceConfigW(
                service.get(), type, start_type, SERVICE_ERROR_NORMAL, command_of(registration).c_str(), nullptr,
                nullptr, nullptr, registration.user_name ? user.c_str() : nullptr,
                registration.password ? password.c_str() : nullptr, widen(registration.display_name).c_str()))
            fail("ChangeServiceConfig");
        // An update is carried out whole or not at all: a refused delayed start leaves the registration as it was.
        try {
            configure_recovery(service.get(), registration);
            register_event_source(registration);
        } catch (const RuntimeError&) {
            ::ChangeServiceConfigW(service.get(), before.type, before.start_type, before.error_control,
                                   before.command.c_str(), nullptr, nullptr, nullptr, before.account.c_str(), nullptr,
                                   before.display_name.c_str());
            throw;
        }
    }

    void remove(const std::string& name) override
    {
        const ServiceHandle service = open_service(name, DELETE);
        if (!::DeleteService(service.get()))
            fail("DeleteService");
        // Comes after the deletion, so that a service which could not be deleted keeps its event
        // texts.
        unregister_event_source(name);
    }

    // Does not wait for the service to be running; query() tells when it is. The arguments reach
    // service_main() after the service name.
    void start(const std::string& name, const std::vector<std::string>& arguments) override
    {
        const ServiceHandle service = open_service(name, SERVICE_START);
        std::vector<std::wstring> wide;
        for (const std::string& argument : arguments)
            wide.push_back(widen(argument));
        std::vector<const wchar_t*> pointers;
        for (const std::wstring& argument : wide)
            pointers.push_back(argument.c_str());
        if (!::StartServiceW(service.get(), static_cast<DWORD>(pointers.size()),
                             pointers.empty() ? nullptr : pointers.data()))
            fail("StartService");
    }

    // Only delivers the request: the service may still be stopping on return. To wait for the end
    // of its process, take process_id() before the stop, since a stopped service has the id 0.
    void stop(const std::string& name) override
    {
        const ServiceHandle service = open_service(name, SERVICE_STOP);
        SERVICE_STATUS status{};
        if (!::ControlService(service.get(), SERVICE_CONTROL_STOP, &status))
            fail("ControlService");
    }

    ServiceState query(const std::string& name) override { return state_of(status_of(name).dwCurrentState); }

    // A service that ended with its own code 1 gives "1066/1", and one that ended normally gives
    // "0".
    std::string exit_code(const std::string& name) override
    {
        const SERVICE_STATUS status = status_of(name);
        if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR)
            return std::to_string(status.dwWin32ExitCode) + "/" + std::to_string(status.dwServiceSpecificExitCode);
        return std::to_string(status.dwWin32ExitCode);
    }

    std::uint32_t process_id(const std::string& name) override
    {
        const ServiceHandle service = open_service(name, SERVICE_QUERY_STATUS);
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                    sizeof(status), &needed))
            fail("QueryServiceStatusEx");
        return status.dwProcessId;
    }

    bool wait_for_process_end(std::uint32_t process_id, std::chrono::steady_clock::time_point deadline) override
    {
        const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, process_id);
        if (!process)
            return true;
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A deadline already past gives a wait of 0, a mere check of whether the process has
        // ended. Without the limit, a negative number would become a huge unsigned wait.
        const DWORD result =
            ::WaitForSingleObject(process, static_cast<DWORD>(std::max<std::int64_t>(remaining.count(), 0)));
        ::CloseHandle(process);
        return result == WAIT_OBJECT_0;
    }

private:
    static SERVICE_STATUS status_of(const std::string& name)
    {
        const ServiceHandle service = open_service(name, SERVICE_QUERY_STATUS);
        SERVICE_STATUS status{};
        if (!::QueryServiceStatus(service.get(), &status))
            fail("QueryServiceStatus");
        return status;
    }
};

} // namespace

std::unique_ptr<ServiceManager> system_service_manager()
{
    return std::make_unique<WindowsServiceManager>();
}

// No text means that there is a service manager and the commands can be used.
std::optional<std::string> missing_service_manager()
{
    return std::nullopt;
}

} // namespace tavrinox::os
