// Runs the bridge program that reaches a Romexis archive, as one long-lived child process, and speaks its
// line protocol: one request line on its standard input, one JSON object per reply line on its standard
// output, free text on its standard error.
//
// Replies carry no request id, so this client lets only one request be in flight at a time, gives each
// process a reply slot of its own, and hands a waiting request only a JSON object whose line began to
// arrive after the request opened its slot. What arrived before, a whole line or the start of one, is
// logged and dropped, even if it is still being read when the request is sent. A request that times out
// ends its process, because the late reply could otherwise be taken for the answer to the next request.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/blob.h"
#include "platform/os/file.h"
#include "platform/text/json.h"

namespace tavrinox::romexis {

class KestrovaClient {
public:
    // Returns the bridge's program file, ready to run; called before every launch and may take long.
    using ProgramProvider = std::function<os::Path(const Json& config)>;

    // Launches nothing. `timeout` is the wait for one reply; an empty or zero one means 15 s.
    KestrovaClient(Json config, int timeout_seconds, ProgramProvider provide_program);
    // Ends the process.
    ~KestrovaClient();
    KestrovaClient(const KestrovaClient&) = delete;
    KestrovaClient& operator=(const KestrovaClient&) = delete;

    // Taken by the next launch.
    void set_config(Json config);
    void set_timeout(int timeout_seconds);

    // Sends `command` with its arguments and returns the reply's `data` (null when it has none). Launches the
    // bridge first when it does not run. Throws RuntimeError for a failed start, a refused request
    // (the reply's error text), a bridge that ended or a time-out ("Romexis Java bridge timed out").
    Json request(const std::string& command, const std::vector<std::string>& arguments = {});

    // A reply whose `data` is an object that carries a file in Base64 under `data`.
    struct File {
        os::Blob bytes; // Decoded.
        Json payload; // The reply's `data` without the file.
    };
    // As request(), for replies that carry a file of at most `max_size` bytes. A long reply line is spooled to
    // a temporary file as it arrives and decoded from there into another, so that no large file is held in
    // memory. Throws DataError for a file that is no valid Base64, and for a larger file or a reply line too long
    // for it, which is read to its end and dropped, so that the bridge stays in step.
    File request_file(const std::string& command, const std::vector<std::string>& arguments, std::uint64_t max_size);

    // Launches the bridge unless it runs, and waits for its greeting. The errors of request().
    void start();
    // Asks the bridge to end, then terminates it. A request or start in flight ends first.
    void stop();
    // Interrupts a request or start that waits for a reply, then stop(); no launch until reopen(), so that
    // what races a shutdown starts nothing.
    void close();
    void reopen();

    bool is_running() const;
    // The message of the latest start that failed after the launch; empty when there was none.
    std::string last_start_error() const;

    // The request line without its line end: the command, then a TAB and the URL-safe Base64 of each argument.
    static std::string request_line(const std::string& command, const std::vector<std::string>& arguments);
    // The 13 words of the launch; the eleventh is the key-vault password.
    static std::vector<std::string> command_line(const Json& config, const os::Path& program);
    static std::string java_runtime(const Json& config);

private:
    struct Channel;
    // One reply line as it arrived: its text, or where it was spooled when it was long.
    struct Line {
        std::string text;
        std::optional<os::Blob> spooled;
        // Why the line is no reply, such as being longer than the request allows; neither text nor spool is kept.
        std::string failure;
    };

    // provide_program_, with the source's secrets masked in what it throws.
    os::Path provide_program(const Json& config) const;
    std::shared_ptr<Channel> launch(const Json& config, const std::vector<std::string>& command);
    // Reads one line as a reply; nothing for a line that is no JSON object.
    using LineReader = std::function<std::optional<Json>(Line& line)>;
    static std::optional<Json> read_reply_line(Line& line);

    Json exchange(const std::string& command, const std::vector<std::string>& arguments, std::uint64_t line_limit,
                  const LineReader& read);
    Json await(const std::shared_ptr<Channel>& channel, std::chrono::seconds timeout, const LineReader& read);
    void stop_locked();

    const ProgramProvider provide_program_;
    std::recursive_mutex lock_;

    // The fields below are also read without lock_, so that close() can interrupt a waiting request.
    mutable std::mutex state_mutex_;
    Json config_;
    std::chrono::seconds timeout_;
    std::shared_ptr<Channel> channel_;
    bool closed_ = false;
    std::string last_start_error_;
};

} // namespace tavrinox::romexis
