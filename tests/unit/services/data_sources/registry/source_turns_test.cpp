#include "services/data_sources/registry/source_turns.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "tests/unit/support/plain_source.h"

namespace tavrinox {
namespace {

using Clock = std::chrono::steady_clock;

TEST(SourceTurns, AnArchiveThatAnswersServesMoreRequestsThanItsShareAndOneThatHangsRefusesThem)
{
    const auto archive = std::make_shared<PlainSource>();
    SourceTurns turns(2);

    // Eight requests at once, each holding its turn a moment, as answers of an archive that works take: those
    // beyond the share wait for a turn and are all served.
    std::atomic<int> served = 0;
    std::vector<std::thread> requests;
    for (int request = 0; request < 8; ++request) {
        requests.emplace_back([&] {
            const SourceTurns::Turn turn = turns.enter(archive);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++served;
        });
    }
    for (std::thread& request : requests)
        request.join();
    EXPECT_EQ(served, 8);

    // Two requests whose archive does not answer hold the share; the next one is refused once the oldest has held
    // its turn for the patience, and every later one at once.
    std::vector<SourceTurns::Turn> hanging;
    hanging.push_back(turns.enter(archive));
    hanging.push_back(turns.enter(archive));
    const auto refusal = [&] {
        try {
            const SourceTurns::Turn turn = turns.enter(archive);
        } catch (const BusyError& error) {
            return std::string(error.what());
        }
        return std::string("served");
    };
    EXPECT_EQ(refusal(),
              "Orvanis: Das Archiv antwortet gerade langsam, es warten bereits zu viele Anfragen darauf. "
              "Bitte später erneut versuchen.");
    const Clock::time_point asked = Clock::now();
    EXPECT_NE(refusal(), "served");
    EXPECT_LT(Clock::now() - asked, SourceTurns::patience / 2);

    // A turn given back is there for the next request, and the refusals took none.
    hanging.pop_back();
    EXPECT_NO_THROW(hanging.push_back(turns.enter(archive)));
}

TEST(SourceTurns, ArchivesThatHangTogetherTakeNoMoreThanTheirSharedShare)
{
    const auto first = std::make_shared<PlainSource>();
    const auto second = std::make_shared<PlainSource>();
    const auto third = std::make_shared<PlainSource>();
    SourceTurns turns(2, 3);
    std::vector<SourceTurns::Turn> hanging;
    hanging.push_back(turns.enter(first));
    hanging.push_back(turns.enter(first));
    hanging.push_back(turns.enter(second));

    for (const auto& source : {second, third})
        EXPECT_THROW(const SourceTurns::Turn turn = turns.enter(source), BusyError);
    hanging.pop_back();
    EXPECT_NO_THROW(hanging.push_back(turns.enter(third)));
}

} // namespace
} // namespace tavrinox
