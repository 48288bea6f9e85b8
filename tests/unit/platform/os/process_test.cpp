/*
 * Runs small shell programs through run_process, run_on_console and ChildProcess and compares what
 * comes back. The one-shot tests look at a finished result, while the ChildProcess tests follow a
 * live child, where each read consumes output and so the order of the expectations counts.
 */
#include "platform/os/process.h"

#include <future>

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace tavrinox::os {
namespace {

using namespace std::chrono_literals;

TEST(Process, ArgumentsArriveUntouchedAndBothOutputsAreCaptured)
{
    // The second "sh" becomes $0, so "$@" starts at "a b"; printf repeats its format for each
    // argument, which shows the empty one as [].
    const auto result =
        run_process({"sh", "-c", R"(printf '[%s]' "$@"; pwd >&2; exit 3)", "sh", "a b", "", "$x;'ä"}, "/usr");
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.output, "[a b][][$x;'ä]");
    EXPECT_EQ(result.errors, "/usr\n");
}

TEST(Process, MoreDataThanAPipeHoldsDoesNotStall)
{
    // Far more than a pipe buffers: writing all input before reading any output would deadlock
    // with cat.
    const std::string input(3'000'000, 'x');
    EXPECT_EQ(run_process({"cat"}, {}, input).output, input);
    EXPECT_EQ(run_process({"sh", "-c", "cat >&2"}, {}, input).errors, input);
    // The program exits without reading, so the unread input must not turn into an error.
    EXPECT_EQ(run_process({"true"}, {}, input).exit_code, 0);
}

TEST(Process, AMissingProgramOrFolderIsAnError)
{
    EXPECT_THROW(run_process({"no-such-program"}), NotFoundError);
    EXPECT_THROW(run_on_console({"true"}, "/no/such/folder"), NotFoundError);
    EXPECT_THROW(ChildProcess({"no-such-program"}), NotFoundError);
}

TEST(ChildProcess, OutlivesTheThreadThatStartedItAndTalksInLines)
{
    const auto child = std::async(std::launch::async, [] {
                           return std::make_unique<ChildProcess>(Command{
                               "sh", "-c", R"(read word; printf '%s\r\n\nlast' "$word"; echo oops >&2; exit 4)"});
                       }).get();
    // The child still blocks in its read, so the wait runs out.
    EXPECT_EQ(child->wait(50ms), std::nullopt);

    child->write("hello\n");
    EXPECT_EQ(child->read_output_line(), "hello");
    EXPECT_EQ(child->read_output_line(), "");
    EXPECT_EQ(child->read_output_line(), "last");
    EXPECT_EQ(child->read_output_line(), std::nullopt);
    EXPECT_EQ(child->read_error_line(), "oops");
    EXPECT_EQ(child->wait(30s), 4);
    EXPECT_FALSE(child->is_running());
    EXPECT_THROW(child->write("more\n"), RuntimeError);
}

TEST(ChildProcess, RawOutputFollowsOnFromLinesAlreadyRead)
{
    ChildProcess child({"sh", "-c", R"(printf 'one\ntwo\r\nthr')"});
    EXPECT_EQ(child.read_output_line(), "one");
    std::string rest;
    // Reading a line may have buffered more than that line; those bytes must come first, with \r\n
    // kept.
    while (auto bytes = child.read_output())
        rest += *bytes;
    EXPECT_EQ(rest, "two\r\nthr");
}

TEST(ChildProcess, KillingReleasesAReaderEvenIfAGrandchildHoldsThePipe)
{
    ChildProcess child({"sh", "-c", "trap '' TERM; sleep 600 & echo ready; wait"});
    ASSERT_EQ(child.read_output_line(), "ready");
    child.terminate();
    EXPECT_EQ(child.wait(50ms), std::nullopt);

    child.kill();
    EXPECT_EQ(child.read_output_line(), std::nullopt);
    // 128 + 9, the shell convention for SIGKILL.
    EXPECT_EQ(child.wait(30s), 137);
}

} // namespace
} // namespace tavrinox::os
