#include <mutex>

#include <windows.h>

#include "platform/errors.h"
#include "platform/os/native_process.h"
#include "platform/os/wide_win32.h"

namespace tavrinox::os {
namespace {

using win32::widen;

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle)
        : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle)
    {
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&& other) noexcept
    {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~Handle() { close(); }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void close()
    {
        if (handle_)
            ::CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

// One word as the C run-time of the child splits the command line again: quotes around words with blanks,
// and backslashes doubled only where they come before a quote.
void append_quoted(std::wstring& line, const std::wstring& word)
{
    if (!line.empty())
        line += L' ';
    if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += word;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t character : word) {
        if (character == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(character == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += character;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

std::wstring find_program(const std::string& program)
{
    const std::wstring name = widen(program);
    if (name.find_first_of(L"\\/:") != std::wstring::npos) {
        if (::GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES)
            win32::fail(program, ERROR_FILE_NOT_FOUND);
        return name;
    }
    std::wstring path(MAX_PATH, L'\0');
    const DWORD length =
        ::SearchPathW(nullptr, name.c_str(), L".exe", static_cast<DWORD>(path.size()), path.data(), nullptr);
    if (length == 0 || length >= path.size())
        win32::fail(program, ERROR_FILE_NOT_FOUND);
    path.resize(length);
    return path;
}

// A pipe whose child end is inherited and whose own end is not.
struct PipeEnds {
    Handle ours;
    Handle theirs;

    explicit PipeEnds(bool child_reads)
    {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        if (!::CreatePipe(&read_end, &write_end, &inheritable, 0))
            win32::fail_with_last_error("CreatePipe");
        ours = Handle(child_reads ? write_end : read_end);
        theirs = Handle(child_reads ? read_end : write_end);
        ::SetHandleInformation(ours.get(), HANDLE_FLAG_INHERIT, 0);
    }
};

Handle inheritable_copy(DWORD standard_handle)
{
    HANDLE copy = nullptr;
    const HANDLE own = ::GetStdHandle(standard_handle);
    if (!own || own == INVALID_HANDLE_VALUE
        || !::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return Handle();
    return Handle(copy);
}

class WindowsProcess final : public NativeProcess {
public:
    WindowsProcess(const Command& command, const std::filesystem::path& working_directory, Streams streams)
    {
        if (command.empty())
            throw ValueError("empty command");
        if (!working_directory.empty() && !std::filesystem::is_directory(working_directory))
            win32::fail(win32::narrow(working_directory.native()), ERROR_DIRECTORY);
        const std::wstring program = find_program(command.front());
        std::wstring line;
        for (const std::string& word : command)
            append_quoted(line, widen(word));

        Handle child_input;
        Handle child_output;
        Handle child_errors;
        if (streams == Streams::piped) {
            PipeEnds input(true);
            PipeEnds output(false);
            PipeEnds errors(false);
            input_ = std::move(input.ours);
            output_ = std::move(output.ours);
            errors_ = std::move(errors.ours);
            child_input = std::move(input.theirs);
            child_output = std::move(output.theirs);
            child_errors = std::move(errors.theirs);
        } else {
            child_input = inheritable_copy(STD_INPUT_HANDLE);
            child_output = inheritable_copy(STD_OUTPUT_HANDLE);
            child_errors = inheritable_copy(STD_ERROR_HANDLE);
        }

        // Only these three handles reach the child, not the listening sockets and files of this process.
        std::vector<HANDLE> inherited;
        for (const Handle* handle : {&child_input, &child_output, &child_errors})
            if (*handle)
                inherited.push_back(handle->get());
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        std::vector<char> attribute_memory(size);
        auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_memory.data());
        if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
            win32::fail_with_last_error("InitializeProcThreadAttributeList");
        const bool has_list = !inherited.empty()
            && ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                           static_cast<void*>(inherited.data()), inherited.size() * sizeof(HANDLE),
                                           nullptr, nullptr);

        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = child_input.get();
        startup.StartupInfo.hStdOutput = child_output.get();
        startup.StartupInfo.hStdError = child_errors.get();
        startup.lpAttributeList = has_list ? attributes : nullptr;

        // A piped child and whatever it starts belong to a job that ends with this object or this process.
        if (streams == Streams::piped) {
            job_ = Handle(::CreateJobObjectW(nullptr, nullptr));
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            if (job_)
                ::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
        }

        PROCESS_INFORMATION information{};
        const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW
            | (has_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
        const BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, !inherited.empty(), flags,
                                              nullptr, working_directory.empty() ? nullptr : working_directory.c_str(),
                                              &startup.StartupInfo, &information);
        const DWORD error = ::GetLastError();
        ::DeleteProcThreadAttributeList(attributes);
        if (!started)
            win32::fail(command.front(), error);
        process_ = Handle(information.hProcess);
        const Handle thread(information.hThread);
        if (job_)
            ::AssignProcessToJobObject(job_.get(), process_.get());
        ::ResumeThread(thread.get());
    }

    bool write(std::string_view bytes) override
    {
        while (!bytes.empty()) {
            DWORD count = 0;
            const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
            if (!input_ || !::WriteFile(input_.get(), bytes.data(), wanted, &count, nullptr))
                return false;
            bytes.remove_prefix(count);
        }
        return true;
    }

    void close_input() override { input_.close(); }

    std::size_t read(Pipe pipe, std::span<char> buffer) override
    {
        const Handle& handle = pipe == Pipe::output ? output_ : errors_;
        DWORD count = 0;
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1 << 20));
        if (!handle || !::ReadFile(handle.get(), buffer.data(), wanted, &count, nullptr))
            return 0;
        return count;
    }

    int wait() override
    {
        ::WaitForSingleObject(process_.get(), INFINITE);
        DWORD exit_code = 0;
        ::GetExitCodeProcess(process_.get(), &exit_code);
        kill();
        return static_cast<int>(exit_code);
    }

    // Windows has no request to end that a console program could handle.
    void terminate() override { kill(); }

    void kill() override
    {
        const std::scoped_lock lock(mutex_);
        if (job_)
            ::TerminateJobObject(job_.get(), 1);
        else
            ::TerminateProcess(process_.get(), 1);
    }

private:
    Handle input_;
    Handle output_;
    Handle errors_;
    Handle job_;
    Handle process_;
    std::mutex mutex_;
};

} // namespace

// A child here inherits only the handles made inheritable for it, and the files that this program opens are not.
NoChildStarting::NoChildStarting() = default;
NoChildStarting::~NoChildStarting() = default;

std::unique_ptr<NativeProcess> NativeProcess::start(const Command& command,
                                                    const std::filesystem::path& working_directory, Streams streams)
{
    return std::make_unique<WindowsProcess>(command, working_directory, streams);
}

} // namespace tavrinox::os
