#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tavrinox {

// Shares a number of bytes among the work that needs much memory for a while, such as decoding an image.
// Thread-safe; it must outlive its leases.
//
// The first lease of a thread admits a piece of work: it waits until its bytes fit `headroom` times, for what the
// work will make from that first buffer, and that room is set aside. The thread's further leases, while any of its
// leases lives, draw from that room and never wait, so that no work waits for memory while it holds some.
//
// Work is done for an owner, such as a login, named by the Task that the thread runs. An owner that holds some of
// the budget already, in work or in what its work has kept, is admitted more only within a fair share of the
// budget: half of it, or less when more owners hold some. So an owner whose answers are not read waits for
// itself, and the others still find room.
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

    // One request or job of this thread, for the owner that set_owner() names, until it ends. What its work keeps
    // counts as its own: its later work never waits for that, only for the others. Tasks nest; the inner one
    // stands alone until it ends.
    class Task {
    public:
        Task();
        ~Task();
        Task(const Task&) = delete;
        Task& operator=(const Task&) = delete;

        // Names whom the task of this thread is for; nothing happens outside a task.
        static void set_owner(std::string owner);
        // Whom the task of this thread is for: empty until set_owner(), and outside a task.
        static const std::string& owner();

    private:
        std::uint64_t previous_id_;
        std::string previous_owner_;
    };

    MemoryBudget(std::uint64_t capacity, std::chrono::milliseconds patience, double headroom = 2.5);

    // The first lease of a piece of work waits until it fits beside the others; its headroom is at most what
    // one piece of work may hold beside what the task keeps: the budget, or for an owner three quarters of it, so
    // that the last quarter is always there for the others. CapacityError at once when `bytes` themselves do not
    // fit into that, and BusyError when the room has not come within the patience.
    Lease reserve(std::uint64_t bytes);

    // Admits a piece of work whose peak is known beforehand: it waits like reserve() until `peak_bytes` fit, without
    // headroom, and sets them aside for all that the work leases while this lease lives. Within a piece of work
    // already admitted it waits for nothing and widens the room to what the work uses plus `peak_bytes`, unless that
    // does not fit into what one piece of work may hold, which throws CapacityError.
    // The lease itself uses none of the room. Throws like reserve().
    Lease admit(std::uint64_t peak_bytes);

    // Holds `bytes` that a piece of work has made and that outlive it, such as an encoded file on its way to a slow
    // reader. Never waits, for the bytes exist already: within a piece of work they move out of its room, which
    // keeps at least what its other leases use, and elsewhere they are set aside beside the rest. The lease is no
    // part of the work of this thread, so the thread's next work waits like any other, though not for this lease
    // while the task that kept it lives.
    Lease keep(std::uint64_t bytes);

    // Returns once some of the budget has been given back, or after `most`, whichever comes first: for work that
    // was refused as busy and would rather wait for its turn than fail.
    void await_return(std::chrono::milliseconds most);

    std::uint64_t capacity() const { return capacity_; }

private:
    struct Owner {
        std::uint64_t held = 0;
        int waiting = 0;
    };

    Lease enter(std::uint64_t set_aside, std::uint64_t used, bool is_guess);
    bool owner_fits(const Owner& owner, std::uint64_t own_kept, std::uint64_t set_aside) const;
    // Sets the room of `work` to `set_aside`, in the sums of the budget, of its owner and of its task.
    void resize(Lease::Work& work, std::uint64_t set_aside);
    void give_back(Lease::Work& work, std::uint64_t bytes);

    const std::uint64_t capacity_;
    const std::chrono::milliseconds patience_;
    const double headroom_;
    std::mutex mutex_;
    std::condition_variable returned_;
    std::uint64_t set_aside_ = 0;
    // Counts the pieces of work that have given their room back.
    std::uint64_t returns_ = 0;
    // Those that hold room or wait for it.
    std::map<std::string, Owner> owners_;
    // What the work of each living task has kept and still holds.
    std::map<std::uint64_t, std::uint64_t> kept_by_task_;
};

} // namespace tavrinox
