#include "platform/sql/firebird/attach_gate.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

namespace tavrinox::sql::firebird {
namespace {

using namespace std::chrono_literals;

// Stands in for the engine: the first attachment opens the database and the last detachment closes it, each for a
// while, and it counts every attachment or detachment that begins meanwhile, which the real engine makes wait a second.
// It also counts the attachments that the gate told wrongly whether they open the database.
class Engine {
public:
    void attach(bool told_opens)
    {
        bool opens = false;
        {
            const std::scoped_lock lock(mutex_);
            collisions_ += changing_;
            opens = attached_++ == 0;
            changing_ = opens;
            collisions_ += told_opens != opens;
        }
        if (opens) {
            std::this_thread::sleep_for(20ms);
            const std::scoped_lock lock(mutex_);
            changing_ = false;
        }
    }

    void detach()
    {
        bool closes = false;
        {
            const std::scoped_lock lock(mutex_);
            collisions_ += changing_;
            closes = --attached_ == 0;
            changing_ = closes;
        }
        if (closes) {
            std::this_thread::sleep_for(20ms);
            const std::scoped_lock lock(mutex_);
            changing_ = false;
        }
    }

    int collisions() const { return collisions_; }

private:
    std::mutex mutex_;
    int attached_ = 0;
    bool changing_ = false;
    int collisions_ = 0;
};

// Four times six requests at once, as a gallery asks for its thumbnails, each attached for a while.
void open_galleries(AttachGate& gate, Engine& engine)
{
    for (int round = 0; round < 4; ++round) {
        std::vector<std::jthread> requests;
        for (int i = 0; i < 6; ++i) {
            requests.emplace_back([&, i] {
                gate.attach([&](bool opens) { engine.attach(opens); });
                std::this_thread::sleep_for(std::chrono::milliseconds(i * 7 % 25));
                gate.detach([&] { engine.detach(); });
            });
        }
    }
}

TEST(AttachGate, NobodyAttachesOrDetachesWhileTheDatabaseOpensOrCloses)
{
    Engine engine;
    open_galleries(*AttachGate::of("gallery.fdb"), engine);
    EXPECT_EQ(engine.collisions(), 0);
}

TEST(AttachGate, AttachesSideBySideWhileOneKeepsTheDatabaseOpen)
{
    const auto gate = AttachGate::of("open.fdb");
    gate->attach([](bool) { });
    // Each of the two attachments waits inside for the other to begin, which it could not if they went one by one.
    std::mutex mutex;
    std::condition_variable arrived;
    int inside = 0;
    std::atomic<int> met = 0;
    const auto meet = [&](bool) {
        std::unique_lock lock(mutex);
        ++inside;
        arrived.notify_all();
        met += arrived.wait_for(lock, 10s, [&] { return inside == 2; });
    };
    {
        std::jthread first([&] { gate->attach(meet); });
        std::jthread second([&] { gate->attach(meet); });
    }
    EXPECT_EQ(met, 2);
    for (int i = 0; i < 3; ++i)
        gate->detach([] { });
}

TEST(AttachGate, AFailedAttachmentCountsForNothing)
{
    const auto gate = AttachGate::of("failing.fdb");
    EXPECT_THROW(gate->attach([](bool) { throw std::runtime_error("refused"); }), std::runtime_error);
    Engine engine;
    open_galleries(*gate, engine);
    EXPECT_EQ(engine.collisions(), 0);
    EXPECT_EQ(AttachGate::of("failing.fdb"), gate);
}

} // namespace
} // namespace tavrinox::sql::firebird
