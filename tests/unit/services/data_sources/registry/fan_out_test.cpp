#include "services/data_sources/registry/fan_out.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/support/plain_source.h"

namespace tavrinox {
namespace {

// Every search asks its archives; a thread made for each call cost a stack mapping and about a millisecond.
TEST(FanOut, SearchesInARowAskTheirArchivesOnThreadsThatAreKept)
{
    const std::vector<SourcePtr> sources = {std::make_shared<PlainSource>()};
    auto most_calls_on_one_thread = std::make_shared<std::atomic<int>>(0);
    for (int search = 0; search < 20; ++search) {
        const std::vector<bool> in_time = ask_each_in_time(sources, "search", [most_calls_on_one_thread](std::size_t) {
            thread_local int calls_on_this_thread = 0;
            const int calls = ++calls_on_this_thread;
            int most = most_calls_on_one_thread->load();
            while (calls > most && !most_calls_on_one_thread->compare_exchange_weak(most, calls)) { }
        });
        ASSERT_EQ(in_time, std::vector<bool>{true});
    }
    EXPECT_GE(most_calls_on_one_thread->load(), 2);
}

} // namespace
} // namespace tavrinox
