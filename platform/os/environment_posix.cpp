#include "platform/os/environment.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <ifaddrs.h>
#include <langinfo.h>
#include <netdb.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/text/strings.h"

namespace tavrinox::os {
namespace {

std::mutex environment_mutex;

// Set by the first redirection of the standard streams; -1 when there was nothing to keep.
bool is_redirected = false;
int original_stderr = -1;

// Present on every glibc system, whatever locales are installed.
constexpr const char* utf8_locale = "C.UTF-8";

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

AddressList look_up(const std::string& host)
{
    const addrinfo hints{.ai_flags = AI_CANONNAME, .ai_family = AF_UNSPEC, .ai_socktype = SOCK_STREAM};
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0)
        list = nullptr;
    return {list, ::freeaddrinfo};
}

void append_address(std::vector<std::string>& addresses, const sockaddr* address)
{
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
        return;
    const socklen_t size = address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    char text[NI_MAXHOST];
    if (::getnameinfo(address, size, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
        addresses.emplace_back(text);
}

} // namespace

std::optional<std::string> get_environment(const std::string& name)
{
    const std::scoped_lock lock(environment_mutex);
    if (const char* value = std::getenv(name.c_str()))
        return value;
    return std::nullopt;
}

void set_environment(const std::string& name, const std::string& value)
{
    const std::scoped_lock lock(environment_mutex);
    ::setenv(name.c_str(), value.c_str(), 1);
}

std::vector<std::string> start_process(int argc, char** argv)
{
    // A closed pipe or a file that may not grow is an error of the write, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    use_utf8_character_type();

    // Every open browser tab holds connections, and the usual limit is only 1024 descriptors. A hard limit of
    // "unlimited" may be more than the kernel grants; then a million will do.
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        const rlim_t current = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            limit.rlim_cur = std::max(current, std::min<rlim_t>(limit.rlim_max, rlim_t{1} << 20));
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
    return {argv, argv + argc};
}

void end_process_at_once(int exit_code)
{
    std::fflush(nullptr);
    std::_Exit(exit_code);
}

std::string console_text_to_utf8(std::string_view bytes)
{
    return text::to_valid_utf8(bytes);
}

void use_utf8_character_type()
{
    static std::once_flag done;
    std::call_once(done, [] {
        // LANG unset, as on a minimal system or in a service, leaves the C locale, in which psqlODBC refuses every
        // wide text that is not ASCII.
        const bool utf8 = std::setlocale(LC_CTYPE, "") && std::strcmp(::nl_langinfo(CODESET), "UTF-8") == 0;
        if (!utf8) {
            // A set LC_ALL would hide LC_CTYPE from those who read the environment.
            if (get_environment("LC_ALL"))
                set_environment("LC_ALL", utf8_locale);
            set_environment("LC_CTYPE", utf8_locale);
            std::setlocale(LC_CTYPE, utf8_locale);
        }
    });
}

Path executable_path()
{
    return std::filesystem::read_symlink("/proc/self/exe");
}

Path default_program_data()
{
    if (const auto data_home = get_environment("XDG_DATA_HOME"); data_home && !data_home->empty())
        return *data_home;
    return Path(get_environment("HOME").value_or("/")) / ".local" / "share";
}

std::string host_name()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        throw std::system_error(errno, std::generic_category(), "gethostname");
    return name;
}

std::uint64_t physical_memory()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0)
        throw std::system_error(errno, std::generic_category(), "sysconf");
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::string fully_qualified_host_name()
{
    const std::string host = host_name();
    const AddressList list = look_up(host);
    const std::string canonical = list && list->ai_canonname ? list->ai_canonname : "";
    return canonical.find('.') == std::string::npos ? host : canonical;
}

std::vector<std::string> resolve_host(const std::string& host)
{
    std::vector<std::string> addresses;
    const AddressList list = look_up(host);
    for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next)
        append_address(addresses, entry->ai_addr);
    return addresses;
}

std::vector<std::string> interface_addresses()
{
    std::vector<std::string> addresses;
    ifaddrs* first = nullptr;
    if (::getifaddrs(&first) != 0)
        return addresses;
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(first, ::freeifaddrs);
    for (const ifaddrs* entry = first; entry; entry = entry->ifa_next)
        append_address(addresses, entry->ifa_addr);
    return addresses;
}

bool is_elevated()
{
    return ::geteuid() == 0;
}

void redirect_standard_streams(const Path& path)
{
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (descriptor < 0)
        throw std::system_error(errno, std::generic_category(), path.native());
    std::fflush(nullptr);
    if (!is_redirected) {
        original_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        is_redirected = true;
    }
    ::dup2(descriptor, STDOUT_FILENO);
    ::dup2(descriptor, STDERR_FILENO);
    if (descriptor > STDERR_FILENO)
        ::close(descriptor);
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

void write_to_stderr(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
}

bool standard_streams_are_redirected()
{
    return is_redirected;
}

void write_to_original_stderr(std::string_view text)
{
    const int descriptor = is_redirected ? original_stderr : STDERR_FILENO;
    if (descriptor < 0)
        return;
    std::fflush(stderr);
    while (!text.empty()) {
        const ssize_t written = ::write(descriptor, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace tavrinox::os
