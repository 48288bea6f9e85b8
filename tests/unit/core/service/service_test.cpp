#include "core/service/service.h"

#include <future>
#include <mutex>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrinox {
namespace {

using ::testing::ElementsAre;
using Listening = const std::function<void()>&;

// Records what the service tells the service manager.
class RecordingControl final : public os::ServiceControl {
public:
    void report_status(os::ServiceState state, std::chrono::milliseconds wait_hint) override
    {
        const std::scoped_lock lock(mutex_);
        entries_.push_back(state == os::ServiceState::stop_pending  ? "stop pending"
                               : state == os::ServiceState::running ? "running"
                                                                    : "other state");
        // Only the hint of the latest report is kept, so a test reads the one that came with the
        // final state.
        wait_hint_ = wait_hint;
    }
    void log_event(os::EventType type, const std::string& text) override
    {
        const std::scoped_lock lock(mutex_);
        entries_.push_back((type == os::EventType::error ? "error: " : "event: ") + text);
    }
    void log_started() override
    {
        const std::scoped_lock lock(mutex_);
        entries_.push_back("started");
    }
    std::vector<std::string> entries() const
    {
        const std::scoped_lock lock(mutex_);
        return entries_;
    }
    std::chrono::milliseconds wait_hint() const
    {
        const std::scoped_lock lock(mutex_);
        return wait_hint_;
    }

private:
    // Reports come from the thread in run() and from the one that calls stop(), so every access
    // takes this lock. It is mutable because the const readers lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
    std::chrono::milliseconds wait_hint_{0};
};

// A server that serves until it is stopped.
struct BlockingServer {
    std::promise<void> stopped;
    // Has to be declared after stopped, from which it is initialized. Being shared, it can be
    // copied into the serving function.
    std::shared_future<void> has_stopped = stopped.get_future().share();
    std::promise<void> serving;

    ServedApplication served()
    {
        return {
            // The service's thread that serves may outlive the test, so it keeps its own hold on the stop.
            .serve =
                [this, has_stopped = has_stopped](Listening listening) {
                    // The order matters: "running" is recorded before the test learns that the
                    // server is up, so a stop that follows cannot get in front of it.
                    listening();
                    serving.set_value();
                    has_stopped.wait();
                },
            .stop = [this] { stopped.set_value(); },
        };
    }
};

TEST(Orvanis4WebService, ServesUntilStoppedAndThenEndsNormally)
{
    RecordingControl control;
    BlockingServer server;
    Orvanis4WebService service(control, server.served());
    auto run = std::async(std::launch::async, [&] { return service.run(); });
    server.serving.get_future().wait();

    service.stop();
    EXPECT_EQ(run.get(), 0);
    // Running only once the server listens.
    EXPECT_THAT(control.entries(), ElementsAre("started", "running", "stop pending"));
    // The hint belongs to "stop pending", the last state reported: the service asks for five
    // seconds to shut down.
    EXPECT_EQ(control.wait_hint(), std::chrono::milliseconds(5000));
}

TEST(Orvanis4WebService, AStopBeforeTheServerExistsEndsTheServiceAtOnce)
{
    RecordingControl control;
    bool server_stopped = false;
    Orvanis4WebService service(control, {.serve = [](Listening) {}, .stop = [&] { server_stopped = true; }});
    // The stop comes before run(), has to be remembered and still has to reach the server's own
    // stop. run() then returns 0 without ever reporting "running". This serve returns at once,
    // which without a stop would count as a failure, as the next test shows.
    service.stop();
    EXPECT_EQ(service.run(), 0);
    EXPECT_TRUE(server_stopped);
    EXPECT_THAT(control.entries(), ElementsAre("stop pending", "started"));
}

// A service that shows as running while it serves nothing can never be restarted by the service manager.
TEST(Orvanis4WebService, AServerThatFailsOrEndsByItselfStopsTheServiceWithAnExitCode)
{
    const std::vector<std::pair<std::function<void(Listening)>, std::string>> servers = {
        {[](Listening) { throw std::runtime_error("Port ist keine Zahl"); },
         "error: Server crashed: Port ist keine Zahl"},
        {[](Listening) {}, "error: Server crashed: the server ended by itself"},
    };
    for (const auto& [serve, entry] : servers) {
        RecordingControl control;
        Orvanis4WebService service(control, {.serve = serve, .stop = [] { }});
        // An exit code other than 0 tells the service manager that this was no ordinary stop.
        // Neither server calls listening, so "running" is not reported.
        EXPECT_EQ(service.run(), 1);
        EXPECT_THAT(control.entries(), ElementsAre("started", entry));
    }
}

TEST(Orvanis4WebService, AFailingServerStopIsLoggedAndTheServiceStillEnds)
{
    RecordingControl control;
    std::promise<void> stopped;
    // The server's thread outlives this test, so it holds a future of its own, taken before it starts.
    const std::shared_future<void> stopped_future = stopped.get_future().share();
    std::promise<void> serving;
    Orvanis4WebService service(control,
                               {
                                   .serve =
                                       [&serving, stopped_future](Listening) {
                                           // listening is not called here, which is why "running"
                                           // is absent from the expected entries.
                                           serving.set_value();
                                           stopped_future.wait();
                                       },
                                   .stop = [] { throw std::runtime_error("socket closed twice"); },
                               });
    auto run = std::async(std::launch::async, [&] { return service.run(); });
    serving.get_future().wait();
    service.stop();
    // The serving thread is still blocked at this point, because the failed stop never released
    // it. run() returns all the same and gives 0, since a stop was asked for.
    EXPECT_EQ(run.get(), 0);
    // Releases the serving thread only after run() has returned; doing it earlier would hide a
    // service that waits for its server without end.
    stopped.set_value();
    EXPECT_THAT(control.entries(),
                ElementsAre("started", "stop pending", "error: Error stopping HTTP server: socket closed twice"));
}

TEST(Orvanis4WebService, TheDefinitionNamesTheServiceAndBuildsItFromTheServedApplication)
{
    int built = 0;
    const os::ServiceDefinition definition = service_definition([&] {
        ++built;
        return ServedApplication{.serve = [](Listening) { }, .stop = [] { }};
    });
    EXPECT_EQ(definition.name, "Orvanis4WebService");
    EXPECT_EQ(definition.display_name, "Orvanis 4 Web Service");
    RecordingControl control;
    EXPECT_NE(definition.factory(control, {"Orvanis4WebService"}), nullptr);
    // Making the definition and then one service from it calls the builder once in all.
    EXPECT_EQ(built, 1);
}

} // namespace
} // namespace tavrinox
