// Orders the attachments of one process to one database. Firebird's engine, asked in one process to attach to a
// database that another thread is still opening, or that the last detachment is closing, waits a whole second before
// it looks again. So the attachment that opens the database and the detachment that closes it go alone; the others,
// while one attachment keeps the database open, go side by side. Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tavrinox::sql::firebird {

class AttachGate {
public:
    // The gate of `database`, shared by everyone who names it so while any of them holds it.
    static std::shared_ptr<AttachGate> of(const std::string& database);

    // Runs `attach`, told whether it opens the database; it counts as attached unless it throws, which passes through.
    void attach(const std::function<void(bool opens)>& attach);
    // Runs `detach` for an attachment that attach() made. Exceptions pass through; it counts as detached anyway.
    void detach(const std::function<void()>& detach);

private:
    // Under the lock: a step that goes alone, or one more beside others.
    void begin(bool alone, int& beside);
    // Takes the lock to end that step, adding `attached` attachments.
    void end(bool alone, int& beside, int attached);
    // Under `lock`, begins the step, runs `call` without the lock and ends the step, adding `attached` attachments
    // unless `call` throws.
    void step(std::unique_lock<std::mutex>& lock, bool alone, int& beside, int attached,
              const std::function<void()>& call);

    std::mutex mutex_;
    std::condition_variable changed_;
    // Attachments made and not yet being detached.
    int attached_ = 0;
    // Attachments and detachments under way beside others.
    int attaching_ = 0;
    int detaching_ = 0;
    // Whether the database is being opened or closed.
    bool alone_ = false;
};

} // namespace tavrinox::sql::firebird
