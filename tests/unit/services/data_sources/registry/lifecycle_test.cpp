/*
 * Runs the registry through start, reload, health check and background prefetch against the
 * scripted archives a_, b_ and c_. The archives record every call they get, so most tests set up
 * `patients`, `fail_on` or an `on_call` hook, act on `registry_`, and then compare recorded calls,
 * the status or the log. Hooks run on the registry's threads and often capture locals of the test
 * by reference. Such a test therefore has to stop the health check, release the hook or reset the
 * registry before those locals end. Work in the background is awaited with `eventually`, and
 * counts are compared once it has settled.
 */
#include <future>
#include <set>
#include <thread>

#include "platform/errors.h"
#include "platform/text/dates.h"
#include "tests/unit/support/scripted_archives.h"

namespace tavrinox {
namespace {

using namespace std::chrono_literals;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::SizeIs;
using testing::UnorderedElementsAre;

class Lifecycle : public RegistryTest {
protected:
    // Keys of the sources in the order in which the status lists them, so a test can check order
    // as well as presence.
    std::vector<std::string> keys()
    {
        // Kept in a local because the two iterators in the next line must come from one and the
        // same object.
        const Json status = registry_->get_status();
        return column({status.begin(), status.end()}, "key");
    }
};

TEST_F(Lifecycle, BadEntriesNeverStopTheStart)
{
    a_.fail_on("configure");
    // "Z" and "z" are one key in lower case: the later entry wins but keeps the first one's place,
    // so z is listed before other and uses archive a. "Other" has no TYPE and gets its type from
    // its key.
    const Json config = {{"Z", entry("c")},
                         {"off", entry("c", {{"ENABLED", false}})},
                         {"nonsense", 7},
                         {"unknown", entry("c", {{"TYPE", "Fax"}})},
                         {"throws", entry("c", {{"TIMEOUT", "bald"}})},
                         {"Other", {{"ENABLED", true}, {"ARCHIVE", "b"}}},
                         {"z", entry("a", {{"TYPE", "SCRIPTED"}})}};

    EXPECT_THAT(log_of([&] { start(config); }),
                AllOf(HasSubstr("Datenquelle 'unknown' vom Typ 'fax' konnte nicht geladen werden: "),
                      HasSubstr("Datenquelle 'throws' vom Typ 'scripted' konnte nicht geladen werden: "),
                      HasSubstr("Datenquelle 'z' konnte nicht konfiguriert werden: kaputt")));
    // z stays listed and available although its configure threw, whereas unknown and throws, which
    // could not be loaded, are absent. The text is compared whole, so the order of sources and of
    // fields counts too.
    EXPECT_EQ(registry_->get_status().dump(),
              R"({"z":{"key":"z","type":"scripted","name":"Scripted","available":true},)"
              R"("other":{"key":"other","type":"other","name":"Scripted","available":true}})");
    // Each entry that points at archive c is replaced, switched off or not loadable, so c must not
    // even be configured.
    EXPECT_THAT(c_.calls(), ElementsAre());
}

TEST_F(Lifecycle, ReloadKeepsWhatItCanAndShutsDownAllThatItDrops)
{
    start({{"kept", entry("a")}, {"removed", entry("b")}, {"retyped", entry("b")}, {"failing", entry("c")}});
    // Taken before the reload, so that the source object of "kept" can be compared with the one in
    // use afterwards.
    const SourceSet before = registry_->sources();
    // Both failures are set only after the start, which has to succeed for all four sources.
    b_.fail_on("shutdown");
    c_.fail_on("initialize");

    const Json config = {{"retyped", entry("a", {{"TYPE", "other"}})},
                         {"kept", entry("a", {{"LABEL", "Neu"}})},
                         {"failing", entry("c", {{"LABEL", "Anders"}})},
                         {"new", entry("c")}};
    EXPECT_THAT(log_of([&] { registry_->reload(config); }),
                AllOf(HasSubstr("Datenquelle 'removed' konnte nicht sauber beendet werden: kaputt"),
                      HasSubstr("Datenquelle 'new' konnte nicht neu geladen werden: kaputt")));

    // The order is that of the new configuration, not of the first start. "failing" and "new" are
    // gone because their initialize threw.
    EXPECT_THAT(keys(), ElementsAre("retyped", "kept"));
    // The same object serves on after the reload and merely takes the new label, so whoever still
    // holds it from `before` sees the name "Neu" too.
    EXPECT_EQ(registry_->sources().find("kept"), before.find("kept"));
    EXPECT_EQ(before.find("kept")->name(), "Neu");
    EXPECT_THAT(column({registry_->get_status()["retyped"], registry_->get_status()["kept"]}, "type"),
                ElementsAre("other", "scripted"));
    // One shutdown for "removed" and one for "retyped". The first throws, and the second must be
    // made all the same.
    EXPECT_THAT(b_.calls("shutdown"), SizeIs(2));
    // Start of "failing": configure, initialize. Its reload: shutdown, configure, initialize,
    // which throws, then shutdown to drop it. "new" adds configure, a throwing initialize and
    // shutdown, which makes nine calls. A source that fails to initialize is thus still shut down.
    EXPECT_THAT(c_.calls(),
                ElementsAre("configure", "initialize", "shutdown", "configure", "initialize", "shutdown", "configure",
                            "initialize", "shutdown"));
}

TEST_F(Lifecycle, ReloadRestartsOnlySourcesWhoseSettingsChangedOrThatAreDown)
{
    // The same value goes into both configurations, so that nothing about this entry differs
    // between them.
    const Json kept = entry("a");
    start({{"kept", kept}, {"changed", entry("b")}, {"down", entry("c")}});
    c_.is_online = false;
    // Lets the registry notice that c is offline, since the reload goes by the state of the source
    // and c's entry does not change.
    registry_->run_healthcheck();
    // A restart shows as a shutdown, which a source left alone does not get.
    const auto restarts = [](const ScriptedArchive& archive) { return archive.calls("shutdown").size(); };
    // The health check must not have shut c down itself, or the single shutdown counted after the
    // reload would prove nothing.
    ASSERT_EQ(restarts(c_), 0U);

    registry_->reload({{"kept", kept}, {"changed", entry("b", {{"LABEL", "Neu"}})}, {"down", entry("c")}});

    EXPECT_EQ(restarts(a_), 0U);
    EXPECT_EQ(restarts(b_), 1U);
    EXPECT_EQ(restarts(c_), 1U);
    EXPECT_EQ(registry_->sources().find("changed")->name(), "Neu");
}

TEST_F(Lifecycle, SourceKnowsItsRankAmongItsTypeEvenWhenAnEarlierOneFailsToLoad)
{
    const auto rank = [&](const std::string& key) { return registry_->sources().find(key)->type_rank(); };

    // x is of another type and does not count, so a is the only one of its type.
    start({{"a", entry("a")}, {"x", entry("c", {{"TYPE", "other"}})}});
    EXPECT_EQ(rank("a"), TypeRank::only);
    // Rank follows the order in the configuration, not the order of loading: a has run since the
    // start, yet it comes after the newly added b.
    registry_->reload({{"b", entry("b")}, {"a", entry("a")}});
    EXPECT_EQ(rank("b"), TypeRank::first);
    EXPECT_EQ(rank("a"), TypeRank::later);
    // b cannot be loaded with this TIMEOUT but still counts. Otherwise a would change from later
    // to only, depending on whether its neighbour loads.
    start({{"b", entry("b", {{"TIMEOUT", "bald"}})}, {"a", entry("a")}});
    EXPECT_EQ(rank("a"), TypeRank::later);
}

TEST_F(Lifecycle, HealthcheckReconnectsOfflineSourcesAndLeavesStartingOnesAlone)
{
    // One source for each outcome: a's check throws, b is still starting, and c answers that it is
    // offline.
    start({{"a", entry("a")}, {"b", entry("b")}, {"c", entry("c")}});
    a_.fail_on("healthcheck");
    b_.is_initializing = true;
    c_.is_online = false;

    EXPECT_THAT(log_of([&] { registry_->run_healthcheck(); }),
                AllOf(HasSubstr("Datenquelle 'a' Healthcheck-Fehler: kaputt"),
                      HasSubstr("Datenquelle 'c' offline, versuche Reconnect...")));
    EXPECT_EQ(registry_->sources().find("a")->last_error(), "kaputt");
    // b counts as available without having been checked, while a is left out because its check
    // threw and c because it is offline.
    EXPECT_THAT(registry_->sources().available_sources(), ElementsAre(registry_->sources().find("b")));
    EXPECT_THAT(b_.calls("healthcheck"), ElementsAre());
    EXPECT_THAT(c_.calls("reconnect"), SizeIs(1));

    // a still fails its checks, so the repeated passes have to bring c back regardless of a.
    c_.is_online = true;
    registry_->start_healthcheck(1ms);
    EXPECT_TRUE(eventually([&] { return registry_->sources().find("c")->is_available(); }));
}

TEST_F(Lifecycle, AnArchiveThatASearchFoundDownIsCheckedAgainSoonAndTheOthersOnlyAtTheirPass)
{
    a_.patients = {{"1", "Alt", "Jo"}};
    b_.patients = {{"2", "Berg", "Ute"}};
    // Kept apart from is_online: this flag decides whether reading the list works, the other one
    // whether the archive reports itself online. It is atomic because the hook reads it on other
    // threads.
    std::atomic<bool> can_read = true;
    a_.on_call = [&can_read](const std::string& call) {
        // Recorded calls carry their arguments, as in "list mei 4", so the hook compares the
        // beginning only.
        if (call.starts_with("list") && !can_read)
            throw RuntimeError("kaputt");
    };
    start({{"a", entry("a")}, {"b", entry("b")}});
    can_read = false;
    a_.is_online = false;
    // This search is what finds a down: it returns b's patient alone, and a is unavailable
    // afterwards although no health check has run.
    EXPECT_THAT(registry_->list_patients(), SizeIs(1));
    ASSERT_FALSE(registry_->sources().find("a")->is_available());

    // The pass is an hour away: only the quick checks of the archive that is down can bring it back.
    registry_->start_healthcheck(1h);
    // Waits for one check made while a is still down, so that the recovery below has to come from
    // a later one.
    ASSERT_TRUE(eventually([&] { return !a_.calls("healthcheck").empty(); }));
    can_read = true;
    a_.is_online = true;
    EXPECT_TRUE(eventually([&] { return registry_->sources().find("a")->is_available(); }));
    EXPECT_THAT(registry_->list_patients(), SizeIs(2));
    // b was not found down, so it waits for its pass in an hour and must have had no check by now.
    EXPECT_THAT(b_.calls("healthcheck"), ElementsAre());
    // The checks read `can_read`, which ends with this test.
    registry_->stop_healthcheck();
}

TEST_F(Lifecycle, AnArchiveThatStallsAtTheFirstContactDelaysNeitherTheStartNorTheOthers)
{
    std::promise<void> answer;
    // The hook holds a copy, so several calls can wait on one answer. If an assertion leaves the
    // test early, destroying the promise makes the shared state ready, and a waiting archive is
    // let go instead of hanging.
    const std::shared_future<void> answered = answer.get_future().share();
    a_.patients = {{"1", "Alt", "Jo"}};
    b_.patients = {{"2", "Berg", "Ute"}};
    a_.on_call = [answered](const std::string& call) {
        if (call == "initialize")
            answered.wait();
    };

    // Returns while a is still inside its initialize. With a first contact in the foreground the
    // test would block here, because only a later line sets the answer.
    start({{"a", entry("a")}, {"b", entry("b")}}, FirstContact::in_background);
    ASSERT_TRUE(eventually([&] { return registry_->sources().find("b")->is_available(); }));
    // Makes sure that a really hangs in initialize before the next lines look at its state.
    ASSERT_TRUE(eventually([&] { return !a_.calls("initialize").empty(); }));
    EXPECT_FALSE(registry_->sources().find("a")->is_available());
    EXPECT_THAT(registry_->list_patients(), SizeIs(1));
    // The search must pass a over, not ask it and wait for it.
    EXPECT_THAT(a_.calls("list"), ElementsAre());
    // A pass of the health check neither waits for the first contact nor begins another one beside it.
    registry_->run_healthcheck();
    // No healthcheck and no second initialize: the pass leaves the first contact that is under way
    // alone.
    EXPECT_THAT(a_.calls(), ElementsAre("configure", "initialize"));

    answer.set_value();
    EXPECT_TRUE(eventually([&] { return registry_->sources().find("a")->is_available(); }));
    EXPECT_THAT(registry_->list_patients(), SizeIs(2));
}

TEST_F(Lifecycle, AnArchiveWhoseCheckHangsDelaysTheChecksOfNoOther)
{
    std::promise<void> answer;
    const std::shared_future<void> answered = answer.get_future().share();
    start();
    // Set only after the start and limited to healthcheck, so that nothing but a's checks can
    // hang.
    a_.on_call = [answered](const std::string& call) {
        if (call == "healthcheck")
            answered.wait();
    };
    registry_->start_healthcheck(1ms);

    // b is checked again and again while the first check of a hangs, and a gets no second check beside it. The
    // checks of b count from when that of a has begun: on a busy machine, b may have had several before it.
    ASSERT_TRUE(eventually([&] { return !a_.calls("healthcheck").empty(); }));
    const std::size_t before = b_.calls("healthcheck").size();
    // Three further checks of b can only come from later passes, so the passes go on while a
    // hangs.
    EXPECT_TRUE(eventually([&] { return b_.calls("healthcheck").size() >= before + 3; }));
    EXPECT_THAT(a_.calls("healthcheck"), SizeIs(1));
    // The shared state stays ready from here on, so a's later checks run straight through the hook
    // and its count can rise.
    answer.set_value();
    EXPECT_TRUE(eventually([&] { return a_.calls("healthcheck").size() >= 2; }));
}

TEST_F(Lifecycle, HealthcheckUnderWayDoesNotReviveADroppedSource)
{
    start();
    // Holds the pass inside a's check until b has been shut down, which puts the reload in the
    // middle of the pass. The wait gives up after a while, so the test fails rather than hangs if
    // b is not shut down.
    a_.on_call = [&](const std::string& call) {
        if (call == "healthcheck")
            eventually([&] { return !b_.calls("shutdown").empty(); });
    };
    auto pass = std::async(std::launch::async, [&] { registry_->run_healthcheck(); });
    // The reload must not come before the pass has begun.
    ASSERT_TRUE(eventually([&] { return !a_.calls("healthcheck").empty(); }));

    registry_->reload({{"a", entry("a")}});
    // After this the pass is over and can add no more calls to b's list. An exception from the
    // pass would surface here as well.
    pass.get();

    // The pass checks b beside a, so b's check may have come before the reload, but none after it.
    EXPECT_THAT(b_.calls(),
                testing::AnyOf(ElementsAre("configure", "initialize", "shutdown"),
                               ElementsAre("configure", "initialize", "healthcheck", "shutdown")));
}

// Above all for the thread sanitiser.
TEST_F(Lifecycle, RequestsHealthchecksPrefetchAndReloadsRunTogether)
{
    // Recordings dated today count as recent, so the prefetch of recent metadata has something to
    // fetch.
    const std::string today = text::format_datetime(text::local_now(), text::german_date);
    a_.patients = b_.patients = c_.patients = {{"1", "Müller", "Jo", "01.02.1980", "A-12", today}};
    a_.patients[0].recordings.push_back({{"datum", today}, {"orig", "a::x"}});
    start();
    registry_->start_healthcheck(1ms);

    std::atomic<int> requests = 0;
    // Each round does what a user's page does: list, prefetch, open and look at pictures. The
    // count goes up after refused rounds too, because the increment belongs to the loop and the
    // exceptions are caught inside it.
    const auto browse = [&](const std::stop_token& stop) {
        for (; !stop.stop_requested(); ++requests) {
            // What was handed out before a reload that re-points "a" is refused after it, as a page reloads then.
            try {
                const std::vector<Json> patients = registry_->list_patients();
                registry_->prefetch_patient_details(patients);
                for (const std::string& id : column(patients, "id")) {
                    registry_->prefetch_recent_image_metadata(id);
                    registry_->get_writable_patient_sources(id);
                    open(id);
                }
                registry_->get_status();
                registry_->get_metadata("a::x");
                registry_->get_thumbnail_stream("a::x");
            } catch (const StaleReferenceError&) { // NOLINT(bugprone-empty-catch): the next round asks again
            } catch (const ArchiveNotAnsweringError&) { // NOLINT(bugprone-empty-catch): an archive being rebuilt
            }
        }
    };
    std::vector<SourcePtr> dropped;
    {
        // Leaving this block asks the threads to stop and joins them, also when an assertion
        // returns early. They use `requests` and `registry_` by reference, so both must outlive
        // them, and the sources in `dropped` are judged only after the last request.
        const std::jthread users[]{std::jthread(browse), std::jthread(browse), std::jthread(browse)};
        for (int round = 0; round < 30; ++round) {
            // Even rounds point a at archive c and give b the type other; odd rounds go back to
            // archive a and scripted. Consecutive reloads thus differ, and b is replaced in each.
            const std::string archive = round % 2 ? "a" : "c";
            // Fetched before the reload, because afterwards the key b leads to the new source.
            dropped.push_back(registry_->sources().find("b"));
            registry_->reload({{"a", entry(archive)}, {"b", entry("b", {{"TYPE", round % 2 ? "scripted" : "other"}})}});
            // `seen` is read after the reload. At most three rounds can be under way then, one for
            // each thread, so the fourth to finish must have begun after the reload.
            ASSERT_TRUE(eventually([&, seen = requests.load()] { return requests > seen + 3; }));
            // Must come from the archive just configured: in round 0 "c/x", in round 1 "a/x". A
            // picture or metadata cached before the reload would show the other letter.
            EXPECT_EQ(thumbnail_text(registry_->get_thumbnail_stream("a::x").stream.read()), archive + "/x");
            EXPECT_EQ(registry_->get_metadata("a::x"), archive + "/x");
        }
    }
    // No health check or request that ran beside the reloads may have made a dropped source
    // available again.
    for (const SourcePtr& source : dropped)
        EXPECT_FALSE(source->is_available());
}

using Prefetch = RegistryTest;

TEST_F(Prefetch, StalledArchiveGetsTwoThreadsAndOnlyTheLatestSearches)
{
    // These locals are used by the hook on the prefetch threads, and `registry_.reset()` further
    // down ends those threads before the locals go.
    std::atomic<bool> is_released = false;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    a_.patients = {{"foreground"}};
    start();
    // Stalls only details whose id begins with p. The patient "foreground" passes freely, so
    // opening it shows whether the stalled prefetch blocks a user.
    a_.on_call = [&](const std::string& call) {
        if (!call.starts_with("details p"))
            return;
        eventually([&] { return is_released.load(); });
        const std::scoped_lock lock(mutex);
        threads.insert(std::this_thread::get_id());
    };
    const auto search = [&](int number) {
        // The same row twice must lead to one fetch. The third row lies beyond the limit of 2, and
        // its id begins with p as well, so a fetch of it would raise the count checked at the end.
        const Json row = {{"id", "a:p" + std::to_string(number)}};
        registry_->prefetch_patient_details({row, row, {{"id", "a:past the limit"}}}, 2);
    };

    search(0);
    search(1);
    // Both threads are now busy with p0 and p1, so whatever follows can only queue up.
    ASSERT_TRUE(eventually([&] { return a_.calls("details").size() == 2; }));
    for (int number = 0; number < 200; ++number)
        search(number);
    EXPECT_THAT(open("a:foreground"), ElementsAre("a/foreground"));
    is_released = true;
    // The two fetches under way plus the 40 searches still waiting. Of the numbers 0 to 199 these
    // are the last 40, 160 to 199; the older ones were given up.
    ASSERT_TRUE(eventually([&] { return a_.calls("details p").size() >= 2 + 40; }));
    // Ends the prefetch threads, so `threads` can be read without the mutex and no further call
    // can change the counts.
    registry_.reset();

    EXPECT_THAT(threads, SizeIs(2));
    EXPECT_THAT(a_.calls("details p"), SizeIs(2 + 40));
    // Calls are matched by their beginning, and p0 and p199 are beginnings of no other number
    // here, as p1 would be of p10.
    EXPECT_THAT(a_.calls("details p0"), SizeIs(1));
    EXPECT_THAT(a_.calls("details p199"), SizeIs(1));
}

TEST_F(Prefetch, AStopLetsTheFetchesUnderWayEndBeforeTheArchivesCloseAndGivesUpTheRest)
{
    // In both archives, so that each fetch asks every archive and logs what one of them fails.
    for (int number = 0; number < 20; ++number)
        a_.patients.push_back({std::to_string(number), "Ott" + std::to_string(number), "Jo", "01.02.1980"});
    b_.patients = a_.patients;
    start();
    // Set by the hook when archive a is shut down, and read by its fetches to notice a shutdown
    // that overtakes them.
    std::atomic<bool> is_shut = false;
    a_.on_call = [&](const std::string& call) {
        if (call.starts_with("shutdown"))
            is_shut = true;
        if (!call.starts_with("details"))
            return;
        // Long enough for a stop to begin meanwhile.
        const auto end = std::chrono::steady_clock::now() + 300ms;
        while (!is_shut && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        // A fetch that sees the archive closed under it fails here, which would put an ERROR into
        // the log read below.
        if (is_shut)
            throw RuntimeError("Archiv ist beendet");
    };
    registry_->prefetch_patient_details(registry_->list_patients("Ott", 20), 20);
    // Two fetches are now inside the hook, and the other 18 patients are waiting.
    ASSERT_TRUE(eventually([&] { return a_.calls("details").size() == 2; }));

    EXPECT_THAT(log_of([&] { registry_.reset(); }), testing::Not(HasSubstr("ERROR")));
    // Still two: the waiting patients were dropped rather than fetched during the stop.
    EXPECT_THAT(a_.calls("details"), SizeIs(2));
    // Proves that the archive was really shut down, without which the absence of errors would mean
    // little.
    EXPECT_TRUE(is_shut);
}

TEST_F(Prefetch, AsksForTheMetadataOfRecentRecordings)
{
    // Dates are counted back from now, so the test does not age. 28 and 32 days lie two days on
    // either side of the limit of 30, clear of any effect of the time of day.
    const auto days_ago = [](int days) {
        const auto then = std::chrono::system_clock::now() - std::chrono::days(days);
        return text::format_datetime(text::to_local(then), text::german_date);
    };
    // The second recording has both paths and is asked for by its original; the third has an empty
    // original and is asked for by its preview. Those too old or without a readable date are left
    // out.
    a_.patients = {{.id = "1",
                    .recordings = {{{"datum", days_ago(0)}, {"orig", "a::missing"}},
                                   {{"datum", days_ago(1)}, {"orig", "a::original"}, {"path", "a::preview"}},
                                   {{"datum", days_ago(28)}, {"orig", ""}, {"path", "a::only preview"}},
                                   {{"datum", days_ago(32)}, {"orig", "a::old"}},
                                   {{"datum", "---"}, {"orig", "a::undated"}}}}};
    start();

    registry_->prefetch_recent_image_metadata("a:1", 30);
    ASSERT_TRUE(eventually([&] { return a_.calls("metadata").size() >= 2; }));
    // Queued behind whatever else was going to be fetched.
    registry_->prefetch_recent_image_metadata("a:last");
    ASSERT_TRUE(eventually([&] { return !a_.calls("details last").empty(); }));
    registry_.reset();

    // Two calls in either order, since more than one thread fetches.
    EXPECT_THAT(a_.calls("metadata"), UnorderedElementsAre("metadata original", "metadata only preview"));
}

TEST_F(Prefetch, FetchesNoMoreThanABoundOfASearchOrOfAPatient)
{
    const std::string today = text::format_datetime(text::local_now(), text::german_date);
    std::vector<Json> recordings;
    // More recordings than the 100 that are fetched for one patient, all of today, so that only
    // the bound can leave some out.
    for (int number = 0; number < 150; ++number)
        recordings.push_back({{"datum", today}, {"orig", "a::" + std::to_string(number)}});
    for (int number = 0; number < 20; ++number)
        a_.patients.push_back({"s" + std::to_string(number), "Ott" + std::to_string(number), "Jo", "01.02.1980"});
    a_.patients.push_back({.id = "crowded", .recordings = recordings});
    start();

    // Asks for 20 patients, yet at most 10 of one search are fetched, as the count at the end
    // shows.
    registry_->prefetch_patient_details(registry_->list_patients("Ott", 20), 20);
    registry_->prefetch_recent_image_metadata("a:crowded");
    ASSERT_TRUE(eventually([&] { return a_.calls("metadata").size() >= 100; }));
    // Queued behind whatever else was going to be fetched.
    registry_->prefetch_patient_details({{{"id", "a:last"}}}, 1);
    // Each of the two kinds of prefetch gets a marker of its own, because the end of one says
    // nothing about the other.
    registry_->prefetch_recent_image_metadata("a:final");
    ASSERT_TRUE(eventually([&] { return !a_.calls("details last").empty() && !a_.calls("details final").empty(); }));
    registry_.reset();

    // Only the ids s0 to s19 begin with s, so neither "crowded" nor the markers "last" and "final"
    // are counted.
    EXPECT_THAT(a_.calls("details s"), SizeIs(10));
    EXPECT_THAT(a_.calls("metadata"), SizeIs(100));
}

} // namespace
} // namespace tavrinox
