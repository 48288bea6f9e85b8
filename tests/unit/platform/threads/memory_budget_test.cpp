#include "platform/threads/memory_budget.h"

#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace tavrinox {
namespace {

using namespace std::chrono_literals;

// Runs `action` on a thread of its own, as another piece of work.
template <typename Action>
auto elsewhere(Action action)
{
    return std::async(std::launch::async, std::move(action));
}

TEST(MemoryBudget, AdmitsWorkWithRoomForWhatItMakesAndRefusesWhatDoesNotFitInTime)
{
    MemoryBudget budget(100, 50ms, 2.0);
    MemoryBudget::Lease first = budget.reserve(30);
    EXPECT_THROW(elsewhere([&] { return budget.reserve(21); }).get(), BusyError) << "60 are set aside";
    // The same work goes on without waiting, beyond what it set aside if need be.
    MemoryBudget::Lease second = budget.reserve(50);
    EXPECT_THROW(elsewhere([&] { return budget.reserve(11); }).get(), BusyError);
    MemoryBudget::Lease moved = std::move(second);
    first = {};
    EXPECT_THROW(elsewhere([&] { return budget.reserve(11); }).get(), BusyError) << "the work lives on";
    moved = {};
    EXPECT_EQ(elsewhere([&] { return budget.reserve(50).bytes(); }).get(), 50U);
    // Headroom beyond the budget shrinks to the budget, which the work then has alone.
    const MemoryBudget::Lease whole = budget.reserve(80);
    EXPECT_THROW(elsewhere([&] { return budget.reserve(1); }).get(), BusyError);
}

TEST(MemoryBudget, WorkThatCannotFitTheWholeBudgetIsRefusedAtOnce)
{
    MemoryBudget budget(100, 30s, 2.0);
    EXPECT_THROW(budget.reserve(101), CapacityError);
    EXPECT_THROW(budget.admit(101), CapacityError);
    // Also while other work holds room: waiting would not help.
    const MemoryBudget::Lease held = budget.admit(60);
    EXPECT_THROW(elsewhere([&] { return budget.admit(101); }).get(), CapacityError);
    // And a known peak on top of what a piece of work uses already.
    const MemoryBudget::Lease image = budget.reserve(70);
    EXPECT_THROW(budget.admit(31), CapacityError);
    EXPECT_EQ(budget.admit(30).bytes(), 0U);
}

TEST(MemoryBudget, WorkAdmittedWithItsPeakKeepsThatRoomForItsLeases)
{
    MemoryBudget budget(100, 50ms, 2.5);
    MemoryBudget::Lease room = budget.admit(60);
    EXPECT_EQ(room.bytes(), 0U);
    EXPECT_THROW(elsewhere([&] { return budget.admit(41); }).get(), BusyError) << "60 are set aside, no headroom";
    // Its leases draw from that room instead of adding their headroom to it.
    MemoryBudget::Lease image = budget.reserve(40);
    MemoryBudget::Lease copy = budget.reserve(20);
    EXPECT_EQ(elsewhere([&] { return budget.admit(40).bytes(); }).get(), 0U);
    // Room admitted within the work comes on top of what it uses.
    MemoryBudget::Lease more = budget.admit(10);
    EXPECT_THROW(elsewhere([&] { return budget.admit(31); }).get(), BusyError) << "70 are set aside";
    room = {};
    image = {};
    copy = {};
    EXPECT_THROW(elsewhere([&] { return budget.admit(31); }).get(), BusyError) << "the work lives on";
    more = {};
    EXPECT_EQ(elsewhere([&] { return budget.admit(100).bytes(); }).get(), 0U);
}

TEST(MemoryBudget, WhatWorkMakesToOutliveItKeepsItsShareOfTheRoomUntilItEnds)
{
    MemoryBudget budget(100, 50ms, 2.5);
    std::optional<MemoryBudget::Lease> room = budget.admit(80);
    std::optional<MemoryBudget::Lease> image = budget.reserve(30);
    MemoryBudget::Lease output = budget.keep(40);
    EXPECT_EQ(output.bytes(), 40U);
    EXPECT_THROW(elsewhere([&] { return budget.admit(21); }).get(), BusyError) << "the 80 are moved, not added";
    room.reset();
    image.reset();
    EXPECT_THROW(elsewhere([&] { return budget.admit(61); }).get(), BusyError) << "the output lives on";
    EXPECT_EQ(elsewhere([&] { return budget.admit(60).bytes(); }).get(), 0U);
    // The work is over, so this thread's next work waits for room like any other.
    EXPECT_THROW(budget.admit(61), BusyError);

    // Beyond the room, the work keeps what its leases still use; outside a work the bytes are added, without waiting.
    room = budget.admit(50);
    image = budget.reserve(30);
    MemoryBudget::Lease larger = budget.keep(40);
    EXPECT_THROW(elsewhere([&] { return budget.admit(1); }).get(), BusyError) << "110 are set aside";
    EXPECT_EQ(elsewhere([&] { return budget.keep(10).bytes(); }).get(), 10U);
    room.reset();
    image.reset();
    EXPECT_THROW(elsewhere([&] { return budget.admit(21); }).get(), BusyError) << "both outputs live on";
    EXPECT_EQ(elsewhere([output = std::move(output), larger = std::move(larger)] { return output.bytes(); }).get(),
              40U);
    EXPECT_EQ(budget.admit(100).bytes(), 0U) << "the outputs ended on another thread";
}

TEST(MemoryBudget, ATaskNeverWaitsForWhatItHasKeptItself)
{
    MemoryBudget budget(100, 50ms, 1.0);
    const auto convert_twice = [&budget](std::uint64_t first_peak, std::uint64_t second_peak) {
        const MemoryBudget::Task task;
        MemoryBudget::Lease output;
        {
            const MemoryBudget::Lease room = budget.admit(first_peak);
            output = budget.keep(40);
        }
        return budget.admit(second_peak).bytes();
    };
    EXPECT_EQ(elsewhere([&] { return convert_twice(90, 60); }).get(), 0U);
    // Beside another's output, it waits for that alone.
    const MemoryBudget::Lease other = elsewhere([&] {
                                          const MemoryBudget::Task task;
                                          return budget.keep(30);
                                      }).get();
    EXPECT_EQ(elsewhere([&] { return convert_twice(70, 30); }).get(), 0U);
    EXPECT_THROW(elsewhere([&] { return convert_twice(70, 31); }).get(), BusyError);
    // What it keeps and what it then needs together exceed the budget: refused at once.
    EXPECT_THROW(elsewhere([&] { return convert_twice(70, 61); }).get(), CapacityError);
}

TEST(MemoryBudget, AnOwnerHoldsAtMostItsShareBesideOthers)
{
    MemoryBudget budget(120, 30s, 1.0);
    // Answers that nobody reads, each kept for one owner.
    const auto unread = [&budget](const std::string& owner, std::uint64_t peak, std::uint64_t output) {
        return elsewhere([&budget, owner, peak, output] {
            const MemoryBudget::Task task;
            MemoryBudget::Task::set_owner(owner);
            const MemoryBudget::Lease room = budget.admit(peak);
            return budget.keep(output);
        });
    };
    // The first work of an owner that holds nothing may take three quarters of the budget, and not more even
    // then, so that the others always find room; then it holds its output.
    EXPECT_THROW(unread("reader", 91, 30).get(), CapacityError);
    std::vector<MemoryBudget::Lease> outputs;
    outputs.push_back(unread("reader", 90, 30).get());
    outputs.push_back(unread("reader", 30, 30).get());
    // Half of the budget is held: more waits for the owner's own bytes, and beyond four waiting it is refused.
    std::vector<std::future<MemoryBudget::Lease>> waiting;
    for (int number = 0; number < 4; ++number) {
        waiting.push_back(unread("reader", 1, 1));
        EXPECT_EQ(waiting.back().wait_for(50ms), std::future_status::timeout);
    }
    EXPECT_THROW(unread("reader", 1, 1).get(), BusyError);
    // Another owner finds the other half.
    EXPECT_EQ(unread("other", 60, 20).get().bytes(), 20U);
    outputs.clear();
    for (auto& work : waiting)
        EXPECT_EQ(work.get().bytes(), 1U);
}

TEST(MemoryBudget, WaitingWorkIsAdmittedWhenOtherWorkEnds)
{
    MemoryBudget budget(100, 30s, 1.0);
    auto held = std::make_optional(budget.reserve(100));
    auto waiting = elsewhere([&budget] { return budget.reserve(70).bytes(); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    held.reset();
    EXPECT_EQ(waiting.get(), 70U);
}

} // namespace
} // namespace tavrinox
