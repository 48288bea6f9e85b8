#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tavrinox {

// One immutable value that many threads read while a writer replaces it as a whole. A reader takes the
// current value once, at the start of what it does, and works on that one to the end: whatever is published
// meanwhile reaches only the calls that begin later. The value lives as long as somebody holds it. Thread-safe.
//
// The lock is held only to copy the pointer, never while a value is made or destroyed.
template <typename T>
class Snapshot {
public:
    using Pointer = std::shared_ptr<const T>;

    // Holds null until the first publish().
    Snapshot() = default;
    explicit Snapshot(Pointer value)
        : value_(std::move(value))
    {
    }
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    Pointer get() const
    {
        const std::scoped_lock lock(mutex_);
        return value_;
    }

    void publish(Pointer value) { exchange(std::move(value)); }
    void publish(T value) { publish(std::make_shared<const T>(std::move(value))); }

    // Publishes `value` and hands back the one that it replaces, for its owner to finish with.
    Pointer exchange(Pointer value)
    {
        const std::scoped_lock lock(mutex_);
        std::swap(value_, value);
        return value;
    }

private:
    mutable std::mutex mutex_;
    Pointer value_;
};

} // namespace tavrinox
