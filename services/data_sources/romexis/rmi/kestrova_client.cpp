#include "services/data_sources/romexis/rmi/kestrova_client.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "platform/os/environment.h"
#include "platform/os/file.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/os/spool.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"
#include "platform/threads/thread_name.h"
#include "services/data_sources/romexis/rmi/kestrova_reply.h"
#include "services/data_sources/source/settings.h"

namespace tavrinox::romexis {
namespace {

constexpr std::string_view default_java = R"(C:\Program Files\Planmeca\Romexis\tools\jre_x64\bin\java.exe)";
constexpr std::string_view default_keyvault = R"(C:\ProgramData\Planmeca\Romexis\Client\keyvault_client.p12)";
constexpr std::string_view default_secret_file = R"(C:\ProgramData\Planmeca\Romexis\sconfig\one_time_secret.txt)";
constexpr std::chrono::seconds least_greeting_wait{20};
constexpr std::chrono::seconds stop_wait{5};
// Noise can be long; the log keeps its beginning.
constexpr std::size_t logged_line_limit = 2000;
// A reply line longer than this is spooled to a temporary file while it arrives.
constexpr std::size_t spooled_line_size = std::size_t{1} << 20;

// The longest reply line that carries a file of `max_size` bytes: its Base64, and room for the other fields and
// for a writer that escapes every "/".
std::uint64_t file_line_limit(std::uint64_t max_size)
{
    return max_size / 3 * 8 + spooled_line_size;
}

class TimedOut : public RuntimeError {
public:
    TimedOut()
        : RuntimeError("Romexis Java bridge timed out")
    {
    }
};

std::chrono::seconds reply_timeout(int seconds)
{
    return std::chrono::seconds{seconds > 0 ? seconds : 15};
}

// URL-safe Base64 keeps its padding in this protocol.
std::string encode_argument(std::string_view argument)
{
    std::string encoded = text::to_base64_url(argument);
    encoded.append((4 - encoded.size() % 4) % 4, '=');
    return encoded;
}

enum class TraceUse { fallback, ignored };

// A bridge may echo its command line, the key-vault password included, in a stack trace. A refused request
// falls back on its trace; a failed greeting names only its error.
std::string reply_error(const Json& reply, TraceUse trace, std::string_view fallback,
                        const std::vector<std::string>& secrets)
{
    std::string message = text::text_or(text::field(reply, "error"));
    if (message.empty() && trace == TraceUse::fallback)
        message = text::text_or(text::field(reply, "trace"));
    return message.empty() ? std::string{fallback} : mask_secrets(message, secrets);
}

} // namespace

// One launched process, with the slot in which its replies wait for the one request that may be waiting.
//
// A line belongs to a slot only if its first byte arrived while that slot was open: a stray line or the
// unfinished start of one that came before the request line was written can never be its reply. Lines are
// therefore split here, and all lines that arrived together are sorted under one lock.
struct KestrovaClient::Channel {
    std::unique_ptr<os::ChildProcess> process;
    // The source's configured secrets, which no text of the bridge carries on into a log or an error.
    std::vector<std::string> secrets;

    std::mutex mutex;
    std::condition_variable arrived;
    bool waiting = false;
    // Counts the slots opened, so that a line begun for one slot is never given to the next.
    std::uint64_t slot = 0;
    // The longest line that the open slot takes; a longer one is given to it as a failure, without its text.
    std::uint64_t line_limit = reply_line_limit;
    std::deque<Line> lines;
    bool ended = false;
    bool interrupted = false;

    std::thread output_reader;
    std::thread error_reader;

    ~Channel()
    {
        if (process)
            process->kill();
        if (output_reader.joinable())
            output_reader.join();
        if (error_reader.joinable())
            error_reader.join();
    }

    std::string masked(std::string_view line) const
    {
        // Masked before it is cut, so that no secret is cut in two.
        std::string text = mask_secrets(line, secrets);
        return text.size() > logged_line_limit ? text.substr(0, logged_line_limit) : text;
    }

    void read_output()
    {
        // The line being received, and the slot that was open when its first byte came. Its start is held in
        // `partial`; a long line for the slot goes on in `spool`, and one for no slot is cut to what the log shows.
        std::string partial;
        bool receiving = false;
        std::optional<std::uint64_t> partial_slot;
        std::optional<os::Spool> spool;
        std::uint64_t received = 0;
        // Why the line cannot be given to the slot, once it has been found.
        std::string failure;
        std::vector<std::string> dropped;
        const auto for_slot = [&] { return waiting && partial_slot == slot; };
        // A temporary file that cannot be written fails the line, not the process.
        const auto spooling = [&](const auto& work) {
            try {
                work();
            } catch (const std::exception& error) {
                failure = fmt::format("Kestrova: die Antwort kann nicht zwischengespeichert werden: {}", error.what());
                spool.reset();
                partial.clear();
            }
        };
        const auto finish_line = [&] {
            receiving = false;
            Line line;
            if (spool && failure.empty())
                spooling([&] {
                    spool->append(partial);
                    line.spooled = spool->finish();
                });
            else
                line.text = std::move(partial);
            spool.reset();
            partial.clear();
            received = 0;
            line.failure = for_slot() ? std::exchange(failure, {}) : std::string{};
            failure.clear();
            if (!line.spooled && line.failure.empty()) {
                if (!line.text.empty() && line.text.back() == '\r')
                    line.text.pop_back();
                if (strip(line.text, true).empty())
                    return;
            }
            if (for_slot()) {
                lines.push_back(std::move(line));
                arrived.notify_all();
            } else {
                dropped.push_back(std::move(line.text));
            }
        };
        const auto receive = [&](std::string_view piece) {
            if (!receiving) {
                receiving = true;
                partial_slot = waiting ? std::optional{slot} : std::nullopt;
            }
            received += piece.size();
            if (!for_slot()) {
                // Enough for the log, which masks it before cutting it.
                constexpr std::size_t kept = 2 * logged_line_limit;
                if (partial.size() < kept)
                    partial.append(piece.substr(0, kept - partial.size()));
                return;
            }
            if (failure.empty() && received > line_limit) {
                failure = fmt::format("Kestrova: die Antwort ist länger als {} Bytes", line_limit);
                spool.reset();
                partial.clear();
            }
            // Nothing more of a failed line is kept; the slot learns at its end why it failed.
            if (!failure.empty())
                return;
            partial.append(piece);
            if (partial.size() >= spooled_line_size)
                spooling([&] {
                    if (!spool)
                        spool.emplace();
                    spool->append(partial);
                    partial.clear();
                });
        };
        while (const auto bytes = process->read_output()) {
            {
                const std::lock_guard lock{mutex};
                std::string_view rest{*bytes};
                for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
                    receive(rest.substr(0, end));
                    finish_line();
                    rest.remove_prefix(end + 1);
                }
                if (!rest.empty())
                    receive(rest);
            }
            log_dropped(dropped);
        }
        {
            const std::lock_guard lock{mutex};
            // The last line may lack its line end.
            if (receiving)
                finish_line();
            ended = true;
            arrived.notify_all();
        }
        log_dropped(dropped);
    }

    void log_dropped(std::vector<std::string>& dropped) const
    {
        for (const std::string& line : dropped)
            logging::debug("Romexis bridge stdout: {}", masked(strip(line, true)));
        dropped.clear();
    }

    void read_errors()
    {
        while (auto line = process->read_error_line()) {
            const std::string_view content = strip(*line, false);
            if (!content.empty())
                logging::debug("Romexis bridge: {}", masked(content));
        }
    }

    void interrupt()
    {
        const std::lock_guard lock{mutex};
        interrupted = true;
        arrived.notify_all();
    }

    // Opens a slot of its own; from now until the guard ends, lines that begin are kept for the caller.
    class Waiting {
    public:
        Waiting(Channel& channel, std::uint64_t line_limit)
            : channel_(channel)
        {
            const std::lock_guard lock{channel_.mutex};
            channel_.lines.clear();
            ++channel_.slot;
            channel_.line_limit = line_limit;
            channel_.waiting = true;
        }
        ~Waiting()
        {
            const std::lock_guard lock{channel_.mutex};
            channel_.waiting = false;
            channel_.line_limit = reply_line_limit;
            channel_.lines.clear();
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        Channel& channel_;
    };
};

KestrovaClient::KestrovaClient(Json config, int timeout_seconds, ProgramProvider provide_program)
    : provide_program_(std::move(provide_program))
    , config_(std::move(config))
    , timeout_(reply_timeout(timeout_seconds))
{
}

KestrovaClient::~KestrovaClient()
{
    stop();
}

void KestrovaClient::set_config(Json config)
{
    const std::lock_guard lock{state_mutex_};
    config_ = std::move(config);
}

void KestrovaClient::set_timeout(int timeout_seconds)
{
    const std::lock_guard lock{state_mutex_};
    timeout_ = reply_timeout(timeout_seconds);
}

std::string KestrovaClient::last_start_error() const
{
    const std::lock_guard lock{state_mutex_};
    return last_start_error_;
}

bool KestrovaClient::is_running() const
{
    const std::lock_guard lock{state_mutex_};
    return channel_ && channel_->process->is_running();
}

std::string KestrovaClient::request_line(const std::string& command, const std::vector<std::string>& arguments)
{
    std::string line = command;
    for (const std::string& argument : arguments)
        line += '\t' + encode_argument(argument);
    return line;
}

std::string KestrovaClient::java_runtime(const Json& config)
{
    std::string configured = setting_text(config, "JAVA_BIN");
    if (!configured.empty())
        return configured;
    if (const auto home = os::get_environment("JAVA_HOME"); home && !home->empty()) {
        const os::Path bin = os::Path{*home} / "bin";
        if (os::is_file(bin / "java.exe"))
            return os::utf8_of(bin / "java.exe");
        if (!os::is_windows && os::is_file(bin / "java"))
            return os::utf8_of(bin / "java");
    }
    return std::string{default_java};
}

std::vector<std::string> KestrovaClient::command_line(const Json& config, const os::Path& program)
{
    int port = setting_nonzero_int(config, "RMI_PORT", 0);
    if (port == 0)
        port = setting_nonzero_int(config, "PORT", 1099);
    std::string host = setting_text(config, "RMI_HOST");
    if (host.empty())
        host = setting_text(config, "HOST", "localhost");
    return {java_runtime(config),
            "-jar",
            os::utf8_of(program),
            "--host",
            host,
            "--port",
            std::to_string(port),
            "--keyvault",
            setting_text(config, "KEYVAULT", default_keyvault),
            "--password",
            setting_text(config, "KEYVAULT_PASSWORD"),
            "--secret-file",
            setting_text(config, "SECRET_FILE", default_secret_file)};
}

void KestrovaClient::close()
{
    std::shared_ptr<Channel> channel;
    {
        const std::lock_guard lock{state_mutex_};
        closed_ = true;
        channel = channel_;
    }
    if (channel)
        channel->interrupt();
    stop();
}

void KestrovaClient::reopen()
{
    const std::lock_guard lock{state_mutex_};
    closed_ = false;
}

void KestrovaClient::start()
{
    const std::lock_guard lock{lock_};
    Json config;
    std::chrono::seconds timeout{};
    {
        const std::lock_guard state{state_mutex_};
        if (closed_)
            throw RuntimeError("Kestrova ist beendet");
        if (channel_ && channel_->process->is_running())
            return;
        config = config_;
        timeout = timeout_;
    }
    // A process that ended by itself is replaced.
    stop_locked();

    const std::string java = java_runtime(config);
    if (!os::is_file(java))
        throw NotFoundError("Java Runtime nicht gefunden: " + java);
    const os::Path program = provide_program(config);
    if (!os::is_file(program))
        throw NotFoundError("Bridge JAR nicht gefunden: " + os::utf8_of(program));
    const std::vector<std::string> command = command_line(config, program);

    std::vector<std::string> shown = command;
    shown[10] = SECRET_MASK;
    logging::info("Starting Kestrova: {}", text::join(shown, " "));
    try {
        const auto channel = launch(config, command);
        const Json greeting = await(channel, std::max(timeout, least_greeting_wait), read_reply_line);
        if (!text::truthy(text::field(greeting, "ok")))
            throw RuntimeError(reply_error(greeting, TraceUse::ignored, "Bridge start failed", channel->secrets));
    } catch (const std::exception& error) {
        {
            const std::lock_guard state{state_mutex_};
            last_start_error_ = error.what();
        }
        stop_locked();
        throw;
    }
}

os::Path KestrovaClient::provide_program(const Json& config) const
{
    try {
        return provide_program_(config);
    } catch (const std::exception& error) {
        // The release server's answers reach the message, and it has been sent the token.
        const std::string shown = mask_secrets(error.what(), secret_values(config));
        if (shown == error.what())
            throw;
        throw RuntimeError(shown);
    }
}

std::shared_ptr<KestrovaClient::Channel> KestrovaClient::launch(const Json& config,
                                                                const std::vector<std::string>& command)
{
    auto channel = std::make_shared<Channel>();
    channel->secrets = secret_values(config);
    // The greeting comes unasked, so the slot is open before anything is read.
    channel->waiting = true;
    channel->process = std::make_unique<os::ChildProcess>(command, os::path_from_utf8(command[2]).parent_path());
    channel->output_reader = std::thread([raw = channel.get()] {
        name_this_thread("KestrovaStdout");
        raw->read_output();
    });
    channel->error_reader = std::thread([raw = channel.get()] {
        name_this_thread("KestrovaStderr");
        raw->read_errors();
    });
    const std::lock_guard state{state_mutex_};
    channel_ = channel;
    // A close() that came while the process was being launched has found no channel to interrupt.
    if (closed_)
        channel->interrupt();
    return channel;
}

Json KestrovaClient::await(const std::shared_ptr<Channel>& channel, std::chrono::seconds timeout,
                           const LineReader& read)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock{channel->mutex};
    while (true) {
        const bool woken = channel->arrived.wait_until(
            lock, deadline, [&] { return !channel->lines.empty() || channel->ended || channel->interrupted; });
        if (channel->interrupted)
            throw RuntimeError("Kestrova wurde beendet");
        if (!channel->lines.empty()) {
            Line line = std::move(channel->lines.front());
            channel->lines.pop_front();
            lock.unlock();
            if (!line.failure.empty())
                throw DataError(line.failure);
            const std::string shown = line.spooled ? channel->masked(strip(line.spooled->read(logged_line_limit), true))
                                                   : channel->masked(strip(line.text, true));
            if (auto reply = read(line)) {
                lock.lock();
                channel->waiting = false;
                return std::move(*reply);
            }
            logging::debug("Romexis bridge stdout: {}", shown);
            lock.lock();
            continue;
        }
        if (channel->ended)
            throw RuntimeError("Kestrova wurde unerwartet beendet");
        if (!woken)
            throw TimedOut();
    }
}

std::optional<Json> KestrovaClient::read_reply_line(Line& line)
{
    if (!line.spooled)
        return read_reply(line.text);
    // Within reply_line_limit, which the slot's limit has kept.
    std::string text = line.spooled->read();
    return read_reply(text);
}

Json KestrovaClient::request(const std::string& command, const std::vector<std::string>& arguments)
{
    return text::field(exchange(command, arguments, reply_line_limit, read_reply_line), "data");
}

KestrovaClient::File KestrovaClient::request_file(const std::string& command, const std::vector<std::string>& arguments,
                                                  std::uint64_t max_size)
{
    File file;
    Json reply = exchange(command, arguments, file_line_limit(max_size), [&](Line& line) {
        if (line.spooled)
            return read_spooled_file_reply(*line.spooled, max_size, file.bytes);
        std::string bytes;
        auto read = read_file_reply(line.text, bytes);
        if (bytes.size() > max_size)
            throw DataError(fmt::format("Kestrova: die Datei ist größer als {} Bytes", max_size));
        file.bytes = os::Blob(std::move(bytes));
        return read;
    });
    file.payload = text::field(reply, "data");
    return file;
}

Json KestrovaClient::exchange(const std::string& command, const std::vector<std::string>& arguments,
                              std::uint64_t line_limit, const LineReader& read)
{
    const std::lock_guard lock{lock_};
    start();
    std::shared_ptr<Channel> channel;
    std::chrono::seconds timeout{};
    {
        const std::lock_guard state{state_mutex_};
        channel = channel_;
        timeout = timeout_;
    }
    if (!channel)
        throw RuntimeError("Kestrova wurde beendet");

    Json reply;
    {
        const Channel::Waiting waiting{*channel, line_limit};
        try {
            channel->process->write(request_line(command, arguments) + std::string{os::line_end});
            reply = await(channel, timeout, read);
        } catch (const TimedOut&) {
            // Its late reply must not answer the next request.
            stop_locked();
            throw;
        } catch (const DataError&) {
            // A reply that arrived but could not be read leaves the bridge in step.
            throw;
        } catch (const std::exception&) {
            bool interrupted = false;
            {
                const std::lock_guard state{channel->mutex};
                interrupted = channel->interrupted;
            }
            if (!interrupted)
                stop_locked();
            throw;
        }
    }
    if (!text::truthy(text::field(reply, "ok")))
        throw RuntimeError(reply_error(reply, TraceUse::fallback, "Romexis bridge error", channel->secrets));
    return reply;
}

void KestrovaClient::stop()
{
    const std::lock_guard lock{lock_};
    stop_locked();
}

void KestrovaClient::stop_locked()
{
    std::shared_ptr<Channel> channel;
    {
        const std::lock_guard state{state_mutex_};
        channel = std::exchange(channel_, nullptr);
    }
    if (!channel)
        return;
    try {
        if (channel->process->is_running())
            channel->process->write("shutdown" + std::string{os::line_end});
    } catch (const std::exception& error) {
        logging::debug("Kestrova: shutdown nicht gesendet: {}", error.what());
    }
    channel->process->terminate();
    if (!channel->process->wait(stop_wait))
        channel->process->kill();
}

} // namespace tavrinox::romexis
