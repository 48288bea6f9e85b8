#pragma once

#include <atomic>
#include <climits>
#include <optional>

namespace tavrinox {

// Counts the handlers that wait on something slow for one request, such as an archive's answer or a client that
// reads a streamed answer, so that together they always leave a quarter of the handlers to the quick work: logins,
// pages, static files and status answers. Thread-safe; one for the process.
class SlowHandlers {
public:
    // Held while a handler waits; gives its place back when it ends.
    class Slot {
    public:
        Slot(Slot&& other) noexcept
            : owner_(other.owner_)
        {
            other.owner_ = nullptr;
        }
        Slot& operator=(Slot&&) = delete;
        ~Slot()
        {
            if (owner_)
                --owner_->taken_;
        }

    private:
        friend class SlowHandlers;
        explicit Slot(SlowHandlers& owner)
            : owner_(&owner)
        {
        }

        SlowHandlers* owner_;
    };

    static SlowHandlers& of_process();

    // Of `handlers` in all, all but a quarter of them, and at least one, may be slow at once. Until it is called,
    // any number may.
    void configure(int handlers);

    // A place, or none while the slow ones hold all they may.
    std::optional<Slot> try_take();

    int most() const { return most_; }

private:
    std::atomic<int> most_ = INT_MAX;
    std::atomic<int> taken_ = 0;
};

} // namespace tavrinox
