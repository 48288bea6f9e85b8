#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tavrinox {

// Shares a number of bytes among the work that needs much memory for a while, such as decoding an image.
// Thread-safe; it must outlive its leases.
//
// The first lease of a thread admits a piece of work: it waits until its bytes fit `headroom` times, for what the
// work will make from that first buffer, and that room is set aside. The thread's further leases, while any of its
// leases lives, draw from that room and never wait, so that no work waits for memory while it holds some.
class MemoryBudget {
public:
    // Holds its bytes until it ends or is moved from. May end on any thread.
    class Lease {
    public:
        // Internal to the budget.
        struct Work;

        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        ~Lease();

        std::uint64_t bytes() const { return bytes_; }

    private:
        friend class MemoryBudget;
        Lease(std::shared_ptr<Work> work, std::uint64_t bytes);
        void release();

        std::shared_ptr<Work> work_;
        std::uint64_t bytes_ = 0;
    };

    MemoryBudget(std::uint64_t capacity, std::chrono::milliseconds patience, double headroom = 2.5);

    // The first lease of a piece of work waits until it fits beside the others; more than the whole budget fits
    // once nothing else is leased. Throws BusyError when that has not happened within the patience.
    Lease reserve(std::uint64_t bytes);

    // Admits a piece of work whose peak is known beforehand: it waits like reserve() until `peak_bytes` fit, without
    // headroom, and sets them aside for all that the work leases while this lease lives. Within a piece of work
    // already admitted it waits for nothing and widens the room to what the work uses plus `peak_bytes`.
    // The lease itself uses none of the room.
    Lease admit(std::uint64_t peak_bytes);

    // Holds `bytes` that a piece of work has made and that outlive it, such as an encoded file on its way to a slow
    // reader. Never waits, for the bytes exist already: within a piece of work they move out of its room, which
    // keeps at least what its other leases use, and elsewhere they are set aside beside the rest. The lease is no
    // part of the work of this thread, so the thread's next work waits like any other.
    Lease keep(std::uint64_t bytes);

    std::uint64_t capacity() const { return capacity_; }

private:
    Lease enter(std::uint64_t set_aside, std::uint64_t used);
    void give_back(Lease::Work& work, std::uint64_t bytes);

    const std::uint64_t capacity_;
    const std::chrono::milliseconds patience_;
    const double headroom_;
    std::mutex mutex_;
    std::condition_variable returned_;
    std::uint64_t set_aside_ = 0;
};

} // namespace tavrinox
