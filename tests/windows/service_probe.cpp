// A service on the real service host, for the tests under Wine. It is the program's own service object with a
// stand-in for the web server, registered and controlled through the service command line:
//
//   service_probe install|remove|start <folder> [crash]|stop|...   the service command line
//   service_probe state                                             prints what the service manager reports
//   service_probe status                                            the same with the checkpoint and the wait hint
//   service_probe describe <event id> [insertion...]                prints the text of an event as the Event
//                                                                   Viewer finds it, through the registered
//                                                                   message file of the service's event source
//   service_probe                                                   the service itself, as the manager starts it
//
// The service writes "started" into <folder> when it serves and "stopped" when it has been stopped; with "crash"
// its server fails at once, after logging an error in <folder>/Service.log, and with "crash-rotating" after moving that
// log to its backup first; with "hold" the service is built only once a file "go" is in <folder>; with "linger" its
// process lives on for three seconds after the service has stopped and then writes "ended".
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include <windows.h>

#include "core/service/service.h"
#include "platform/os/service_command_line.h"
#include "platform/threads/wakeup.h"

namespace {

using namespace tavrinox;

std::string narrow(const wchar_t* text)
{
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    return result;
}

std::filesystem::path path_of(const std::string& folder)
{
    return std::filesystem::path(std::u8string(folder.begin(), folder.end()));
}

void write_marker(const std::string& folder, const char* name)
{
    std::ofstream(path_of(folder) / name) << name;
}

// Writes the error entry that a start with "crash" fails with into <folder>/Service.log, as the program logs it;
// with `rotating` the log is first moved to its backup, as a full log is.
void log_failure(const std::string& folder, bool rotating)
{
    const std::filesystem::path log = path_of(folder) / "Service.log";
    if (rotating) {
        std::filesystem::path backup = log;
        backup += ".1";
        std::filesystem::rename(log, backup);
    }
    std::ofstream(log, std::ios::app | std::ios::binary)
        << "[2026-01-02 03:04:05,678] INFO in probe: starting\r\n"
        << "[2026-01-02 03:04:05,679] ERROR in probe: what the stand-in logged\r\n";
}

// Set by a service started with "linger": the folder to write "ended" into once the process ends.
std::string lingering_in;

ServedApplication stand_in(const std::vector<std::string>& arguments)
{
    const std::string folder = arguments.size() > 1 ? arguments[1] : ".";
    if (arguments.size() > 2 && arguments[2] == "linger")
        lingering_in = folder;
    const std::string mode = arguments.size() > 2 ? arguments[2] : "";
    const bool crashes = mode == "crash" || mode == "crash-rotating";
    if (crashes)
        log_failure(folder, mode == "crash-rotating");
    if (arguments.size() > 2 && arguments[2] == "hold") {
        while (!std::filesystem::exists(path_of(folder) / "go"))
            ::Sleep(50);
    }
    auto stop_requested = std::make_shared<Wakeup>();
    return {
        .serve =
            [=](const std::function<void()>& listening) {
                if (crashes)
                    throw std::runtime_error("stand-in failure");
                write_marker(folder, "started");
                listening();
                stop_requested->wait();
            },
        .stop =
            [=] {
                stop_requested->notify();
                write_marker(folder, "stopped");
            },
    };
}

// The registered message file of the event source `source`, and in it the message `id` with `insertions`.
std::string describe_event(const std::string& source, DWORD id, const std::vector<std::wstring>& insertions)
{
    const std::wstring key =
        L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + std::wstring(source.begin(), source.end());
    std::wstring file(MAX_PATH, L'\0');
    DWORD size = static_cast<DWORD>(file.size() * sizeof(wchar_t));
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile", RRF_RT_REG_SZ, nullptr, file.data(), &size)
        != ERROR_SUCCESS)
        throw std::runtime_error("no message file registered");
    file.resize(size / sizeof(wchar_t) - 1);
    const HMODULE module = ::LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module)
        throw std::runtime_error("message file not loadable");
    std::vector<DWORD_PTR> arguments;
    for (const std::wstring& insertion : insertions)
        arguments.push_back(reinterpret_cast<DWORD_PTR>(insertion.c_str()));
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER, module, id, 0,
        reinterpret_cast<wchar_t*>(&text), 0, reinterpret_cast<va_list*>(arguments.data()));
    ::FreeLibrary(module);
    if (length == 0)
        throw std::runtime_error("no message " + std::to_string(id));
    std::wstring wide(text, length);
    ::LocalFree(text);
    return narrow(wide.c_str());
}

const char* name_of(os::ServiceState state)
{
    switch (state) {
    case os::ServiceState::start_pending:
        return "start pending";
    case os::ServiceState::running:
        return "running";
    case os::ServiceState::stop_pending:
        return "stop pending";
    case os::ServiceState::stopped:
        return "stopped";
    }
    return "unknown";
}

// "<state> <checkpoint> <wait hint in ms>", as the service last reported them.
std::string status_of(const std::string& name)
{
    const SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    const std::wstring wide(name.begin(), name.end());
    const SC_HANDLE service = manager ? ::OpenServiceW(manager, wide.c_str(), SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status{};
    const bool is_known = service && ::QueryServiceStatus(service, &status);
    if (service)
        ::CloseServiceHandle(service);
    if (manager)
        ::CloseServiceHandle(manager);
    if (!is_known)
        throw std::runtime_error("QueryServiceStatus");
    const char* state = status.dwCurrentState == SERVICE_START_PENDING ? "start pending"
        : status.dwCurrentState == SERVICE_RUNNING                     ? "running"
        : status.dwCurrentState == SERVICE_STOPPED                     ? "stopped"
                                                                       : "other";
    return std::string(state) + " " + std::to_string(status.dwCheckPoint) + " " + std::to_string(status.dwWaitHint);
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i)
        words.push_back(narrow(argv[i]));

    os::ServiceDefinition service{
        .name = Orvanis4WebService::svc_name,
        .display_name = Orvanis4WebService::svc_display_name,
        .factory =
            [](os::ServiceControl& control, const std::vector<std::string>& arguments) {
                return std::make_unique<Orvanis4WebService>(control, stand_in(arguments));
            },
    };
    // The log of a service started in the folder that the command names.
    const auto start = std::find(words.begin(), words.end(), "start");
    if (start != words.end() && start + 1 != words.end())
        service.failure_reason = last_error_logged_from_now_on(path_of(*(start + 1)) / "Service.log");
    const auto manager = os::system_service_manager();
    try {
        if (words.size() == 1) {
            manager->run_dispatcher(service.name, service.factory);
            if (!lingering_in.empty()) {
                ::Sleep(3000);
                write_marker(lingering_in, "ended");
            }
            return 0;
        }
        if (words[1] == "describe" && words.size() > 2) {
            std::vector<std::wstring> insertions(argv + 3, argv + argc);
            std::cout << describe_event(service.name, std::stoul(words[2], nullptr, 0), insertions);
            return 0;
        }
        if (words[1] == "state") {
            std::cout << name_of(manager->query(service.name)) << std::endl;
            return 0;
        }
        if (words[1] == "status") {
            std::cout << status_of(service.name) << std::endl;
            return 0;
        }
    } catch (const std::exception& error) {
        std::cout << "Error: " << error.what() << std::endl;
        return 1;
    }
    return os::handle_service_command_line(*manager, service, words, std::cout).exit_code;
}
