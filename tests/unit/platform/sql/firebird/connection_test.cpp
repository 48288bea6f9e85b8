#include "platform/sql/firebird/connection.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/os/interrupt.h"
#include "tests/unit/support/temporary_folder.h"

namespace tavrinox::sql::firebird {
namespace {

// The handlers of both signals, which the program's InterruptHandler gives its own.
bool has_handlers(void (*sigint)(int), void (*sigterm)(int))
{
    struct sigaction interrupt{};
    struct sigaction terminate{};
    ::sigaction(SIGINT, nullptr, &interrupt);
    ::sigaction(SIGTERM, nullptr, &terminate);
    return interrupt.sa_handler == sigint && terminate.sa_handler == sigterm;
}

// In a process of its own, since the client library takes the signals over once per process, at its first call. The
// process ends at once, as the program would be ended by its own interrupt.
void attach_once_and_interrupt()
{
    std::atomic<bool> is_interrupted{false};
    const os::InterruptHandler handler([&] { is_interrupted = true; });
    struct sigaction ours{};
    ::sigaction(SIGINT, nullptr, &ours);
    bool is_refused = false;
    {
        // Gone before the process ends without cleaning up.
        const TemporaryFolder folder;
        const std::filesystem::path not_a_database = folder / "DUERRDBSWIN.FDB";
        std::ofstream(not_a_database, std::ios::binary) << std::string(4096, 'x');
        try {
            const Connection connection(load_client("libfbclient.so.2"),
                                        {.database = not_a_database.string(), .user = "SYSDBA", .password = "x"});
        } catch (const RuntimeError&) {
            is_refused = true;
        }
    }
    if (!is_refused)
        std::_Exit(2);
    if (!has_handlers(ours.sa_handler, ours.sa_handler))
        std::_Exit(3);
    std::raise(SIGINT);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!is_interrupted) {
        if (std::chrono::steady_clock::now() > deadline)
            std::_Exit(4);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::_Exit(0);
}

// Else Ctrl+C starts the library's shutting down of its engine, which unloads its plugins on a thread of its own while
// the program's ending runs their exit handlers.
TEST(FirebirdClient, AFirstAttachmentEvenAFailedOneLeavesTheProgramItsOwnHandlingOfInterrupts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(attach_once_and_interrupt(), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace tavrinox::sql::firebird
