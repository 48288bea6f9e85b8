/*
 * Starts a child with fork and exec and talks to it over socket pairs. The constructor returns
 * only when the child runs its program, and throws what the child reports over a further channel
 * if it cannot. Meanwhile the child counts as starting in ChildStarts, where NoChildStarting holds
 * new children back. Signals and reaping share a mutex, so that no signal is sent to an id that
 * has been given up.
 */
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/os/native_process.h"

namespace tavrinox::os {
namespace {

// ENOENT and EACCES can come from the working directory as well as from the program, since the
// child reports a failed chdir in the same way as a failed exec.
[[noreturn]] void throw_start_error(const std::string& program, int error)
{
    const std::string message = program + ": " + std::generic_category().message(error);
    if (error == ENOENT)
        throw NotFoundError(message);
    if (error == EACCES)
        throw PermissionError(message);
    throw RuntimeError(message);
}

template <typename Call>
auto retry_interrupted(Call call)
{
    auto result = call();
    while (result < 0 && errno == EINTR)
        result = call();
    return result;
}

// The children between fork and exec, and the guards that keep new ones from starting. A guard waiting keeps new
// children back, so that a steady stream of them cannot hold it off.
class ChildStarts {
public:
    // A thread that holds a guard must not start a child, because it would wait here for itself.
    void begin_child()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return guards_ == 0 && waiting_guards_ == 0; });
        ++starting_;
    }

    void end_child()
    {
        const std::scoped_lock lock(mutex_);
        --starting_;
        changed_.notify_all();
    }

    void begin_guard()
    {
        std::unique_lock lock(mutex_);
        // Counted before the wait, so that from now on no new child begins. The move from waiting
        // to held happens under one lock and leaves no gap for a child.
        ++waiting_guards_;
        changed_.wait(lock, [&] { return starting_ == 0; });
        --waiting_guards_;
        ++guards_;
    }

    void end_guard()
    {
        const std::scoped_lock lock(mutex_);
        --guards_;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int starting_ = 0;
    int guards_ = 0;
    int waiting_guards_ = 0;
};

ChildStarts& child_starts()
{
    static ChildStarts starts;
    return starts;
}

// Counts a child as starting for as long as it lives.
class StartingChild {
public:
    StartingChild() { child_starts().begin_child(); }
    StartingChild(const StartingChild&) = delete;
    StartingChild& operator=(const StartingChild&) = delete;
    ~StartingChild() { child_starts().end_child(); }
};

// A pair of sockets: unlike a pipe, it can be written to without the risk of SIGPIPE.
class Channel {
public:
    Channel()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_.data()) != 0)
            throw_start_error("socketpair", errno);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel()
    {
        close(ours());
        close_theirs();
    }

    int ours() const { return ends_[0]; }
    int theirs() const { return ends_[1]; }

    void close_theirs()
    {
        if (theirs() >= 0)
            close(theirs());
        // Marks the end as closed, so that the destructor does not close a descriptor that may by
        // then belong to something else.
        ends_[1] = -1;
    }

private:
    std::array<int, 2> ends_{};
};

class PosixProcess final : public NativeProcess {
public:
    PosixProcess(Command command, const std::filesystem::path& working_directory, Streams streams)
        : piped_(streams == Streams::piped)
    {
        // Built before the fork, because the child may not allocate. The pointers lead into
        // `command`, which is our own copy and outlives the exec.
        std::vector<char*> words;
        for (std::string& word : command)
            words.push_back(word.data());
        words.push_back(nullptr);

        Channel start_error;
        const pid_t parent = getpid();
        int error = 0;
        {
            const StartingChild starting;
            pid_ = fork();
            if (pid_ < 0)
                throw_start_error(command.at(0), errno);
            // This call never returns in the child, so the destructors of `starting` and the
            // channels run in the parent only.
            if (pid_ == 0)
                become_child(words.data(), working_directory.c_str(), start_error.theirs(), parent);

            // As long as we held the child's ends ourselves, no read of ours would reach the end
            // of its stream.
            for (Channel* channel : {&input_, &output_, &errors_, &start_error})
                channel->close_theirs();
            // The channel closes when the child runs its program: by then it has closed the rest of ours.
            if (retry_interrupted([&] { return ::read(start_error.ours(), &error, sizeof error); }) <= 0)
                return;
        }
        // Reaps the child that failed to start. It is outside the block, so the child no longer
        // counts as starting.
        wait();
        throw_start_error(command.at(0), error);
    }

    bool write(std::string_view bytes) override
    {
        while (!bytes.empty()) {
            // A send may take only part of the bytes, and the loop goes on with the rest.
            // MSG_NOSIGNAL turns a closed input into an error instead of SIGPIPE.
            const ssize_t count =
                retry_interrupted([&] { return send(input_.ours(), bytes.data(), bytes.size(), MSG_NOSIGNAL); });
            if (count < 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(count));
        }
        return true;
    }

    // Shuts down the sending direction only: the child reads the end of its input, and the
    // descriptor stays ours until the Channel goes.
    void close_input() override { shutdown(input_.ours(), SHUT_WR); }

    std::size_t read(Pipe pipe, std::span<char> buffer) override
    {
        const int descriptor = (pipe == Pipe::output ? output_ : errors_).ours();
        const ssize_t count = retry_interrupted([&] { return ::read(descriptor, buffer.data(), buffer.size()); });
        return count < 0 ? 0 : static_cast<std::size_t>(count);
    }

    int wait() override
    {
        // Until it is reaped the child keeps its id, so no signal can reach a stranger.
        siginfo_t ending{};
        // WNOWAIT leaves the ended child unreaped, so its id still names its process group when
        // kill() ends what it left running. kill() takes the mutex itself and so comes before the
        // lock.
        retry_interrupted([&] { return waitid(P_PID, static_cast<id_t>(pid_), &ending, WEXITED | WNOWAIT); });
        kill();
        const std::lock_guard lock(mutex_);
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
        // A child ended by SIGKILL, signal 9, gives 137.
        return ending.si_code == CLD_EXITED ? ending.si_status : 128 + ending.si_status;
    }

    void terminate() override { send_signal(SIGTERM); }
    void kill() override { send_signal(SIGKILL); }

private:
    // Runs between fork and exec, where nothing may allocate or take a lock.
    [[noreturn]] void become_child(char* const* words, const char* directory, int error_channel, pid_t parent) const
    {
        // The signal mask and ignored signals survive an exec, so the program would inherit ours.
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        std::signal(SIGPIPE, SIG_DFL);

        if (piped_) {
            // A group of its own lets one signal reach the processes that the child starts too. It
            // exists before the constructor returns, and so before send_signal() can name it.
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died before prctl took effect, no death signal will come, and the
            // child has to end by itself.
            if (getppid() != parent)
                _exit(127);
            dup2(input_.theirs(), STDIN_FILENO);
            dup2(output_.theirs(), STDOUT_FILENO);
            dup2(errors_.theirs(), STDERR_FILENO);
        }

        // The child must not keep our listening sockets and files open.
        constexpr int kept = STDERR_FILENO + 1;
        // The error channel moves to descriptor 3, and everything from 4 up is closed. A
        // successful exec closes 3 as well, which the parent reads as the end of the stream, that
        // is, as success.
        dup3(error_channel, kept, O_CLOEXEC);
        closefrom(kept + 1);

        if (*directory == '\0' || chdir(directory) == 0)
            execvp(words[0], words);
        // Reached only if chdir or execvp has failed, as a successful exec does not return.
        const int error = errno;
        send(kept, &error, sizeof error, MSG_NOSIGNAL);
        _exit(127);
    }

    void send_signal(int number)
    {
        const std::lock_guard lock(mutex_);
        // A negative id addresses the whole group. A child on shared streams stays in our group,
        // so only the child itself is signalled.
        if (!reaped_)
            ::kill(piped_ ? -pid_ : pid_, number);
    }

    const bool piped_;
    Channel input_;
    Channel output_;
    Channel errors_;
    pid_t pid_ = -1;
    std::mutex mutex_;
    bool reaped_ = false;
};

} // namespace

NoChildStarting::NoChildStarting()
{
    child_starts().begin_guard();
}

NoChildStarting::~NoChildStarting()
{
    child_starts().end_guard();
}

std::unique_ptr<NativeProcess> NativeProcess::start(const Command& command,
                                                    const std::filesystem::path& working_directory, Streams streams)
{
    return std::make_unique<PosixProcess>(command, working_directory, streams);
}

} // namespace tavrinox::os
