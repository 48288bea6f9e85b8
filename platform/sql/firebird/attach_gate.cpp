#include "platform/sql/firebird/attach_gate.h"

#include <map>

namespace tavrinox::sql::firebird {

std::shared_ptr<AttachGate> AttachGate::of(const std::string& database)
{
    // Entries whose gate nobody holds any longer are dropped, since copies of a database come under new names.
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<AttachGate>> gates;
    const std::scoped_lock lock(mutex);
    std::erase_if(gates, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<AttachGate>& entry = gates[database];
    std::shared_ptr<AttachGate> gate = entry.lock();
    if (!gate) {
        gate = std::make_shared<AttachGate>();
        entry = gate;
    }
    return gate;
}

void AttachGate::attach(const std::function<void(bool opens)>& attach)
{
    std::unique_lock lock(mutex_);
    // Opening waits for the detachments beside others, one of which may be closing the database.
    changed_.wait(lock, [&] { return !alone_ && (attached_ > 0 || detaching_ == 0); });
    const bool opens = attached_ == 0;
    step(lock, opens, attaching_, 1, [&] { attach(opens); });
}

void AttachGate::detach(const std::function<void()>& detach)
{
    std::unique_lock lock(mutex_);
    // The last one waits for those under way, which rely on it keeping the database open, or which may close it.
    changed_.wait(lock, [&] { return !alone_ && (attached_ > 1 || (attaching_ == 0 && detaching_ == 0)); });
    const bool closes = --attached_ == 0;
    step(lock, closes, detaching_, 0, detach);
}

void AttachGate::step(std::unique_lock<std::mutex>& lock, bool alone, int& beside, int attached,
                      const std::function<void()>& call)
{
    begin(alone, beside);
    lock.unlock();
    try {
        call();
    } catch (...) {
        end(alone, beside, 0);
        throw;
    }
    end(alone, beside, attached);
}

void AttachGate::begin(bool alone, int& beside)
{
    if (alone)
        alone_ = true;
    else
        ++beside;
}

void AttachGate::end(bool alone, int& beside, int attached)
{
    const std::scoped_lock lock(mutex_);
    if (alone)
        alone_ = false;
    else
        --beside;
    attached_ += attached;
    changed_.notify_all();
}

} // namespace tavrinox::sql::firebird
