#include "platform/threads/memory_budget.h"

#include <algorithm>
#include <utility>

#include "platform/errors.h"

namespace tavrinox {

// What one piece of work has set aside and how much of it its leases use. Guarded by the budget's mutex.
struct MemoryBudget::Lease::Work {
    MemoryBudget* budget = nullptr;
    std::uint64_t set_aside = 0;
    std::uint64_t used = 0;
    int leases = 0;
};

namespace {

// The work of this thread, while one of its leases lives.
thread_local std::shared_ptr<MemoryBudget::Lease::Work> current_work;

} // namespace

MemoryBudget::Lease::Lease(std::shared_ptr<Work> work, std::uint64_t bytes)
    : work_(std::move(work))
    , bytes_(bytes)
{
}

MemoryBudget::Lease::Lease(Lease&& other) noexcept
    : work_(std::move(other.work_))
    , bytes_(std::exchange(other.bytes_, 0))
{
}

MemoryBudget::Lease& MemoryBudget::Lease::operator=(Lease&& other) noexcept
{
    if (this != &other) {
        release();
        work_ = std::move(other.work_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

MemoryBudget::Lease::~Lease()
{
    release();
}

void MemoryBudget::Lease::release()
{
    if (work_)
        work_->budget->give_back(*work_, bytes_);
    work_.reset();
    bytes_ = 0;
}

MemoryBudget::MemoryBudget(std::uint64_t capacity, std::chrono::milliseconds patience, double headroom)
    : capacity_(capacity)
    , patience_(patience)
    , headroom_(headroom)
{
}

MemoryBudget::Lease MemoryBudget::reserve(std::uint64_t bytes)
{
    const auto wanted = static_cast<std::uint64_t>(static_cast<double>(bytes) * headroom_);
    return enter(std::max(wanted, bytes), bytes);
}

MemoryBudget::Lease MemoryBudget::admit(std::uint64_t peak_bytes)
{
    return enter(peak_bytes, 0);
}

MemoryBudget::Lease MemoryBudget::keep(std::uint64_t bytes)
{
    const std::scoped_lock lock(mutex_);
    if (const std::shared_ptr<Lease::Work>& work = current_work; work && work->budget == this && work->leases > 0) {
        const std::uint64_t left = std::max(work->set_aside - std::min(bytes, work->set_aside), work->used);
        set_aside_ -= work->set_aside - left;
        work->set_aside = left;
    }
    set_aside_ += bytes;
    return {std::make_shared<Lease::Work>(Lease::Work{this, bytes, bytes, 1}), bytes};
}

// Within the thread's work, `used` more and room for at least `set_aside` beyond what it used before; otherwise
// a new piece of work once `set_aside` fits.
MemoryBudget::Lease MemoryBudget::enter(std::uint64_t set_aside, std::uint64_t used)
{
    std::unique_lock lock(mutex_);
    std::shared_ptr<Lease::Work>& work = current_work;
    if (work && work->budget == this && work->leases > 0) {
        const std::uint64_t room = std::max(work->used + (used == 0 ? set_aside : used), work->set_aside);
        work->used += used;
        set_aside_ += room - work->set_aside;
        work->set_aside = room;
        ++work->leases;
        return {work, used};
    }

    const bool fits = returned_.wait_for(lock, patience_, [&] {
        return set_aside_ == 0 || (set_aside_ <= capacity_ && set_aside <= capacity_ - set_aside_);
    });
    if (!fits)
        throw BusyError("Der Server ist ausgelastet. Bitte versuchen Sie es gleich noch einmal.");
    set_aside_ += set_aside;
    work = std::make_shared<Lease::Work>(Lease::Work{this, set_aside, used, 1});
    return {work, used};
}

void MemoryBudget::give_back(Lease::Work& work, std::uint64_t bytes)
{
    const std::scoped_lock lock(mutex_);
    work.used -= bytes;
    if (--work.leases > 0)
        return;
    set_aside_ -= work.set_aside;
    work.set_aside = 0;
    returned_.notify_all();
}

} // namespace tavrinox
