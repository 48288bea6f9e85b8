#include "platform/threads/memory_budget.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "platform/errors.h"

namespace tavrinox {

// What one piece of work, or one kept output, has set aside and how much of it its leases use, and for whom.
// Guarded by the budget's mutex.
struct MemoryBudget::Lease::Work {
    MemoryBudget* budget = nullptr;
    std::uint64_t set_aside = 0;
    std::uint64_t used = 0;
    int leases = 0;
    std::string owner;
    std::uint64_t task = 0;
    bool is_kept = false;
};

namespace {

// An owner beyond its share may have this many pieces of work waiting for its own bytes to be freed; more are
// refused at once, so that it cannot occupy the threads that other owners' requests need.
// A browser asks up to six images at once.
constexpr int max_waiting_per_owner = 4;

// The work of this thread, while one of its leases lives.
thread_local std::shared_ptr<MemoryBudget::Lease::Work> current_work;

struct TaskState {
    std::uint64_t id = 0;
    std::string owner;
};

thread_local TaskState current_task;
std::atomic<std::uint64_t> last_task_id{0};

std::uint64_t mebibytes(std::uint64_t bytes)
{
    return (bytes + (std::uint64_t{1} << 20) - 1) >> 20;
}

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

MemoryBudget::Task::Task()
    : previous_id_(current_task.id)
    , previous_owner_(std::move(current_task.owner))
{
    current_task.id = ++last_task_id;
    current_task.owner.clear();
}

MemoryBudget::Task::~Task()
{
    current_task.id = previous_id_;
    current_task.owner = std::move(previous_owner_);
}

void MemoryBudget::Task::set_owner(std::string owner)
{
    if (current_task.id != 0)
        current_task.owner = std::move(owner);
}

const std::string& MemoryBudget::Task::owner()
{
    return current_task.owner;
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
    return enter(std::max(wanted, bytes), bytes, true);
}

MemoryBudget::Lease MemoryBudget::admit(std::uint64_t peak_bytes)
{
    return enter(peak_bytes, 0, false);
}

MemoryBudget::Lease MemoryBudget::keep(std::uint64_t bytes)
{
    const std::scoped_lock lock(mutex_);
    if (const std::shared_ptr<Lease::Work>& work = current_work; work && work->budget == this && work->leases > 0)
        resize(*work, std::max(work->set_aside - std::min(bytes, work->set_aside), work->used));
    auto kept = std::make_shared<Lease::Work>(
        Lease::Work{this, 0, bytes, 1, current_task.owner, current_task.id, current_task.id != 0});
    resize(*kept, bytes);
    return {kept, bytes};
}

// Within the thread's work, `used` more and room for at least `set_aside` beyond what it used before; otherwise
// a new piece of work once `set_aside` fits. A guessed `set_aside` shrinks to what the budget can hold.
MemoryBudget::Lease MemoryBudget::enter(std::uint64_t set_aside, std::uint64_t used, bool is_guess)
{
    std::unique_lock lock(mutex_);
    const std::uint64_t task = current_task.id;
    const auto own_kept = [&] {
        const auto found = kept_by_task_.find(task);
        return task == 0 || found == kept_by_task_.end() ? std::uint64_t{0} : found->second;
    };
    // For an owner, a quarter stays for the others, so that no picture of one login keeps everybody else waiting
    // while it is made.
    const std::string& owner_name = current_task.owner;
    const std::uint64_t most_for_one = owner_name.empty() ? capacity_ : capacity_ - capacity_ / 4;
    const auto refuse_beyond_capacity = [&](std::uint64_t needed) {
        if (needed > most_for_one) {
            throw CapacityError(fmt::format("Das Bild ist zu groß, um es auf diesem Server zu verarbeiten: Es "
                                            "bräuchte {} MiB Arbeitsspeicher, zum Dekodieren stehen {} MiB bereit.",
                                            mebibytes(needed), mebibytes(most_for_one)));
        }
    };

    std::shared_ptr<Lease::Work>& work = current_work;
    if (work && work->budget == this && work->leases > 0) {
        const std::uint64_t room = std::max(work->used + (used == 0 ? set_aside : used), work->set_aside);
        // A known peak on top of what the work holds already is refused as it would be on its own.
        if (!is_guess)
            refuse_beyond_capacity(room + own_kept());
        resize(*work, room);
        work->used += used;
        ++work->leases;
        return {work, used};
    }

    refuse_beyond_capacity((is_guess ? used : set_aside) + own_kept());
    if (is_guess)
        set_aside = std::min(set_aside, most_for_one - own_kept());

    const auto fits_beside_others = [&] { return set_aside_ <= capacity_ && set_aside <= capacity_ - set_aside_; };
    const auto fits_share = [&] {
        return owner_name.empty() || owner_fits(owners_[owner_name], own_kept(), set_aside);
    };
    if (!fits_share() && owners_[owner_name].waiting >= max_waiting_per_owner)
        throw BusyError("Der Server ist ausgelastet. Bitte versuchen Sie es gleich noch einmal.");
    if (!owner_name.empty())
        ++owners_[owner_name].waiting;
    const bool fits = returned_.wait_for(lock, patience_, [&] { return fits_beside_others() && fits_share(); });
    if (!owner_name.empty())
        --owners_[owner_name].waiting;
    if (!fits) {
        if (const auto found = owners_.find(owner_name);
            found != owners_.end() && found->second.held == 0 && found->second.waiting == 0)
            owners_.erase(found);
        throw BusyError("Der Server ist ausgelastet. Bitte versuchen Sie es gleich noch einmal.");
    }
    work = std::make_shared<Lease::Work>(Lease::Work{this, 0, used, 1, owner_name, task, false});
    resize(*work, set_aside);
    return {work, used};
}

// An owner that holds nothing, or only what its task has kept, may begin any work that fits the budget;
// otherwise all that it holds stays within its share, which shrinks as more owners hold some.
bool MemoryBudget::owner_fits(const Owner& owner, std::uint64_t own_kept, std::uint64_t set_aside) const
{
    if (owner.held <= own_kept)
        return true;
    const auto active = std::ranges::count_if(
        owners_, [](const auto& entry) { return entry.second.held > 0 || entry.second.waiting > 0; });
    const std::uint64_t share = capacity_ / static_cast<std::uint64_t>(std::max<std::ptrdiff_t>(2, active));
    return owner.held <= share && set_aside <= share - owner.held;
}

void MemoryBudget::resize(Lease::Work& work, std::uint64_t set_aside)
{
    const auto change = [&](std::uint64_t& sum) { sum = sum - work.set_aside + set_aside; };
    change(set_aside_);
    if (!work.owner.empty()) {
        const auto owner = owners_.try_emplace(work.owner).first;
        change(owner->second.held);
        if (owner->second.held == 0 && owner->second.waiting == 0)
            owners_.erase(owner);
    }
    if (work.is_kept) {
        const auto task = kept_by_task_.try_emplace(work.task).first;
        change(task->second);
        if (task->second == 0)
            kept_by_task_.erase(task);
    }
    work.set_aside = set_aside;
}

void MemoryBudget::give_back(Lease::Work& work, std::uint64_t bytes)
{
    const std::scoped_lock lock(mutex_);
    work.used -= bytes;
    if (--work.leases > 0)
        return;
    resize(work, 0);
    ++returns_;
    returned_.notify_all();
}

void MemoryBudget::await_return(std::chrono::milliseconds most)
{
    std::unique_lock lock(mutex_);
    const std::uint64_t seen = returns_;
    returned_.wait_for(lock, most, [&] { return returns_ != seen; });
}

} // namespace tavrinox
