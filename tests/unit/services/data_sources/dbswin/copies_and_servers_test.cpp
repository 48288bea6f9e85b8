// The private copy of an embedded archive database, the server mode, and several DBSWIN archives in one registry.

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/os/environment.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/text/strings.h"
#include "services/data_sources/dbswin/copy_manager.h"
#include "services/data_sources/dbswin/database.h"
#include "services/data_sources/dbswin/source.h"
#include "services/data_sources/source_types/source_types.h"
#include "tests/unit/services/data_sources/dbswin/firebird_archive.h"
#include "tests/unit/support/scripted_archives.h"

namespace tavrinox::dbswin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::SizeIs;

// A directory is listed in no particular order, so the names are sorted; two listings can then be
// compared directly to see whether a copy was replaced. A missing folder throws, so each use also
// requires that the folder exists.
std::vector<std::string> names_in(const os::Path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// Writes a file that appears to have been changed the given time ago, which lets tests reach age
// limits of many hours without waiting.
void write(const os::Path& path, const std::string& bytes, fs::file_time_type::duration age = {})
{
    std::ofstream(path, std::ios::binary) << bytes;
    // Has to follow the writing, which would set the time back to the present. By now the
    // temporary stream has been closed and its bytes are written.
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// Each test gets its own instance and so its own folder. The folder of copies is not created here;
// the manager has to do that.
class CopyManagerTest : public testing::Test {
protected:
    // Declared first because the two paths below are built from it, and members are initialised in
    // the order of their declaration.
    const TemporaryFolder folder_;
    const os::Path source_ = folder_ / "DUERRDBSWIN.FDB";
    const os::Path copies_ = folder_ / "Kopie";
};

TEST_F(CopyManagerTest, ACopyIsMadeWhenTheArchiveChangesAndOnlyThen)
{
    write(source_, "erste Fassung", 1h);
    // With 300 seconds between its own rounds, the manager does not interfere, and each copy in
    // this test comes from start or copy_once.
    EmbeddedDbCopyManager manager(source_, copies_, 300s);
    EXPECT_EQ(manager.current_db_file(), nullptr);
    manager.start();
    // This lease is kept to the end of the test, which is why two files are counted after the
    // second copy.
    const CopyLease first = manager.current_db_file();
    ASSERT_TRUE(first);
    EXPECT_THAT(first->filename().string(), testing::MatchesRegex("DUERRDBSWIN\\.[0-9a-f]{32}\\.FDB"));
    EXPECT_EQ(os::read_file(*first), "erste Fassung");
    // The copy takes over the archive's time, so its age says how old the data is and not when it
    // was copied.
    EXPECT_EQ(fs::last_write_time(*first), fs::last_write_time(source_));

    // Firebird moves the copy's time when it opens it, which must not hide a change of the archive.
    fs::last_write_time(*first, fs::file_time_type::clock::now() + 1h);
    EXPECT_FALSE(manager.copy_once());
    // Thirty minutes ago is later than the hour of the first version, so the archive counts as
    // changed although both times lie in the past.
    write(source_, "zweite Fassung", 30min);
    EXPECT_TRUE(manager.copy_once());
    const CopyLease second = manager.current_db_file();
    EXPECT_EQ(os::read_file(*second), "zweite Fassung");
    EXPECT_THAT(names_in(copies_), SizeIs(2));

    // The archive is unchanged, but its current copy is gone from the disk, so the next round has
    // to make another one instead of reporting that nothing is new.
    fs::remove(*second);
    EXPECT_TRUE(manager.copy_once());
    EXPECT_EQ(os::read_file(*manager.current_db_file()), "zweite Fassung");
}

TEST_F(CopyManagerTest, CleaningUpSparesEveryCopyInUse)
{
    // The copies inherit the archive's time, so at 13 hours they are beyond the age at which
    // strays are removed. What keeps them is that they are in use.
    write(source_, "Archiv", 13h);
    EmbeddedDbCopyManager manager(source_, copies_, 300s);
    manager.start();
    const CopyLease held = manager.current_db_file();
    // One minute newer than before, enough to count as a change and still older than 12 hours.
    write(source_, "Archiv, neuer", 13h - 1min);
    manager.copy_once();
    const CopyLease current = manager.current_db_file();

    // These files belong to no manager. Databases are tested a minute to either side of 12 hours
    // and .tmp files an hour to either side of 24. The plain DUERRDBSWIN.FDB stays despite its 100
    // hours, because its name lacks the middle part that copies have.
    write(copies_ / "DUERRDBSWIN.alt.FDB", "", 12h + 1min);
    write(copies_ / "DUERRDBSWIN.jung.FDB", "", 11h + 59min);
    write(copies_ / "DUERRDBSWIN.FDB", "", 100h);
    write(copies_ / "DUERRDBSWIN.alt.tmp", "", 25h);
    write(copies_ / "DUERRDBSWIN.jung.tmp", "", 23h);
    // The archive has not changed since the last round, so this call makes no copy, yet it still
    // cleans up.
    manager.copy_once();
    EXPECT_THAT(names_in(copies_),
                testing::UnorderedElementsAre(held->filename().string(), current->filename().string(),
                                              "DUERRDBSWIN.FDB", "DUERRDBSWIN.jung.FDB", "DUERRDBSWIN.jung.tmp"));
}

TEST_F(CopyManagerTest, ACopyThatNoLongerServesGoesWithItsLastReader)
{
    write(source_, "erste Fassung", 1h);
    // Held by pointer so that the manager can be destroyed in the middle of the test.
    auto manager = std::make_unique<EmbeddedDbCopyManager>(source_, copies_, 300s);
    manager->start();
    CopyLease reader = manager->current_db_file();
    write(source_, "zweite Fassung", 30min);
    EXPECT_TRUE(manager->copy_once());
    EXPECT_THAT(names_in(copies_), SizeIs(2));
    // Giving back the last lease removes the outdated file at once, without waiting for another
    // round of copying.
    reader.reset();
    EXPECT_THAT(names_in(copies_), ElementsAre(manager->current_db_file()->filename().string()));

    // A successor for the same archive and folder takes the copy over instead of making one.
    auto successor = std::make_unique<EmbeddedDbCopyManager>(source_, copies_, 60s);
    // Must happen before the old manager is destroyed. A manager removes its copy when it goes, as
    // the end of this test shows, and there would be nothing left to take over.
    successor->take_over(*manager);
    manager.reset();
    successor->start();
    EXPECT_THAT(names_in(copies_), ElementsAre(successor->current_db_file()->filename().string()));
    // With the last manager and no reader left, the copy is removed as well, so no patient data
    // stays behind in the folder.
    successor.reset();
    EXPECT_THAT(names_in(copies_), testing::IsEmpty());
}

TEST_F(CopyManagerTest, AFailedFirstCopyStartsNothing)
{
    EmbeddedDbCopyManager manager(source_, copies_, 1s);
    // The archive does not exist yet. The exception leaves the manager without a copy, though the
    // folder for copies has been created.
    EXPECT_THROW(manager.start(), NotFoundError);
    EXPECT_EQ(manager.current_db_file(), nullptr);
    EXPECT_TRUE(fs::is_directory(copies_));
    write(source_, "spät", 1h);
    // Longer than the interval of one second: a background round, had one been started, would have
    // copied the file that has appeared by now.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(manager.current_db_file(), nullptr);
}

TEST(DbswinCopies, TheIntervalIsReadLikeTheFormWritesIt)
{
    const FirebirdArchive archive;
    const std::string copies = (archive.folder() / "Kopie").string();
    // Null, an empty text and zero mean the default of 300 seconds. Fractions are cut off, so 90.7
    // gives 90, numbers may arrive as text, and a negative value is raised to 1.
    const std::vector<std::pair<Json, int>> intervals{
        {nullptr, 300}, {"", 300}, {0, 300}, {600, 600}, {90.7, 90}, {"45", 45}, {-5, 1},
    };
    for (const auto& [value, seconds] : intervals) {
        const OpenedDatabase opened = init_dbswin_from_config(
            archive.settings({{"EMBEDDED_COPY_DIR", copies}, {"EMBEDDED_COPY_INTERVAL", value}}));
        EXPECT_EQ(opened.copy_manager->interval(), std::chrono::seconds{seconds}) << value;
        opened.copy_manager->discard();
    }
    // Text that is no number is refused and does not fall back to the default as an empty one
    // does.
    EXPECT_THROW(
        init_dbswin_from_config(archive.settings({{"EMBEDDED_COPY_DIR", copies}, {"EMBEDDED_COPY_INTERVAL", "bald"}})),
        ValueError);
}

TEST(DbswinCopies, ChangesOfTheArchiveAppearWhileSearchesAndHealthChecksGoOn)
{
    const FirebirdArchive archive;
    archive.sql("INSERT INTO patient (pnr, knr, pnname) VALUES ('1', '1', 'Erster');");
    // Read after the insert and before the source opens anything, as the state that the archive
    // must still have once searches and a reconnect have gone over its copy.
    const std::string original = os::read_file(archive.database_file());
    const os::Path copies = archive.folder() / "Kopie";
    // An interval of one second lets the change made further down arrive while the test is
    // waiting.
    DbswinSource source(archive.settings({{"EMBEDDED_COPY_DIR", copies.string()}, {"EMBEDDED_COPY_INTERVAL", 1}}),
                        "dbswin");
    source.initialize();
    ASSERT_TRUE(source.is_available()) << source.last_error().value_or("");
    EXPECT_THAT(source.get_status()["db_file"].get<std::string>(), HasSubstr("Kopie"));

    // Shared by the three readers and this thread, hence atomic. It is declared before the threads
    // so that it outlives them.
    std::atomic<bool> done = false;
    std::vector<std::jthread> readers;
    for (int index = 0; index < 3; ++index) {
        readers.emplace_back([&] {
            while (!done) {
                EXPECT_FALSE(source.list_patients("", 20).empty());
                EXPECT_TRUE(source.healthcheck());
            }
        });
    }
    // The database is opened anew while the readers are searching; none of them may meet an empty
    // result or a failed health check in between.
    source.reconnect();
    EXPECT_THAT(names_in(copies), SizeIs(1));
    EXPECT_EQ(os::read_file(archive.database_file()), original);

    archive.sql("INSERT INTO patient (pnr, knr, pnname) VALUES ('2', '2', 'Zweiter');");
    // The new patient appears after a later round has copied the archive, so the search is
    // repeated until it does instead of being tried once.
    EXPECT_TRUE(eventually([&] { return source.list_patients("Zweiter", 20).size() == 1; }));
    // Has to come before the threads are cleared: destroying a jthread waits for its end, and
    // these loops watch this flag alone, not a stop token.
    done = true;
    readers.clear();
    // Follows the joining above, so no reader is still searching when the source closes.
    source.shutdown();
}

TEST(DbswinCopies, AReconnectToAnotherDatabaseLeavesTheOldOneAlone)
{
    const FirebirdArchive archive;
    const os::Path copies = archive.folder() / "Kopie";
    DbswinSource source(archive.settings({{"EMBEDDED_COPY_DIR", copies.string()}, {"EMBEDDED_COPY_INTERVAL", 1}}),
                        "dbswin");
    source.initialize();
    ASSERT_THAT(names_in(copies), SizeIs(1));

    // The practice has moved its database, and the health check opens the archive anew.
    const os::Path moved = archive.data_folder() / "Pr2" / "Database";
    fs::create_directories(moved);
    // The moved database has the same content, so what follows can differ through its place alone.
    fs::copy_file(archive.database_file(), moved / "DUERRDBSWIN.FDB");
    write(archive.data_folder() / "GDBS.INI", "[Default]\r\nDatabase=DBSData\\Pr2\\Database\r\n");
    // Taken before the reconnect, to be compared with the name of the copy made from the new
    // place.
    const std::vector<std::string> first = names_in(copies);
    source.reconnect();
    EXPECT_TRUE(source.is_available());
    EXPECT_EQ(source.get_status()["pr1_path"], (archive.data_folder() / "Pr2").string());
    // The copy of the old database serves no more and is gone.
    const std::vector<std::string> second = names_in(copies);
    EXPECT_THAT(second, SizeIs(1));
    EXPECT_NE(second, first);

    // A manager still watching the old database would see this as a change and, at an interval of
    // one second, copy it during the wait below. The unchanged list of names shows that none does.
    fs::last_write_time(archive.database_file(), fs::file_time_type::clock::now() + 1h);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(names_in(copies), second);
}

TEST(DbswinCopies, AReloadThatKeepsTheDatabaseAndFolderKeepsItsCopy)
{
    const FirebirdArchive archive;
    archive.sql("INSERT INTO patient (pnr, knr, pnname) VALUES ('1', '1', 'Erster');");
    const os::Path copies = archive.folder() / "Kopie";
    const Json settings = archive.settings({{"EMBEDDED_COPY_DIR", copies.string()}});
    DbswinSource source(settings, "dbswin");
    source.initialize();
    // A new copy gets a new name, so an unchanged list after each reload proves that the same file
    // is still in use and was not made again.
    const std::vector<std::string> copied = names_in(copies);
    ASSERT_THAT(copied, SizeIs(1));

    Json changed = settings;
    // The changes add up: each pass keeps the earlier ones and alters one more value. The last
    // pass changes the interval, which calls for a different pace but not for a different copy.
    for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
             {"LABEL", "Praxis"}, {"LABEL", "Praxis Süd"}, {"EMBEDDED_COPY_INTERVAL", 60}}) {
        changed[key] = value;
        EXPECT_TRUE(source.reload(changed)) << key;
        EXPECT_EQ(names_in(copies), copied) << key;
        EXPECT_FALSE(source.list_patients("", 20).empty()) << key;
    }

    // Another folder: the old copy serves no more.
    const os::Path elsewhere = archive.folder() / "Anderswo";
    changed["EMBEDDED_COPY_DIR"] = elsewhere.string();
    EXPECT_TRUE(source.reload(changed));
    EXPECT_THAT(names_in(copies), testing::IsEmpty());
    EXPECT_THAT(names_in(elsewhere), SizeIs(1));
    // Settings that open nothing leave no copy in use.
    changed["DBSDATA_PATH"] = (archive.folder() / "fehlt").string();
    // The reload fails, and the copy that served until then is released as well, instead of
    // lingering for a source that has no database open.
    EXPECT_FALSE(source.reload(changed));
    EXPECT_THAT(names_in(elsewhere), testing::IsEmpty());
}

// Each search opens the database and closes it again. A child that is starting holds a copy of the program's open
// files until it runs its own program, the engine's lock on the database among them, which an opening collided with.
TEST(DbswinCopies, ChildrenStartingMeanwhileNeverShutTheArchiveOut)
{
    const FirebirdArchive archive;
    archive.sql("INSERT INTO patient (pnr, knr, pnname) VALUES ('1', '1', 'Erster');");
    DbswinSource source(archive.settings({{"EMBEDDED_COPY_DIR", (archive.folder() / "Kopie").string()}}), "dbswin");
    source.initialize();
    ASSERT_TRUE(source.is_available()) << source.last_error().value_or("");

    // The thread stops by itself: a jthread requests the stop and waits when it leaves the scope,
    // even if an assertion ends the test early. Declared after the source, it is gone before the
    // source is destroyed.
    const std::jthread starter([](const std::stop_token& stop) {
        while (!stop.stop_requested())
            os::run_process({"true"});
    });
    // The collision depends on timing, so one search would prove little. The first that fails ends
    // the test and reports its number.
    for (int search = 0; search < 100; ++search)
        ASSERT_THAT(source.list_patients("", 20), SizeIs(1)) << "search " << search;
}

TEST(DbswinServer, TheArchiveIsReadThroughItsFirebirdServer)
{
    const FirebirdServer server;
    const FirebirdArchive archive;
    archive.sql("INSERT INTO patient (pnr, knr, pnname) VALUES ('7', '7', 'Fern');");
    // Directs the archive's GDBS.INI to the test server, from which the source learns the address
    // when it initialises below.
    archive.write_ini(server.address());

    // The mode is written "Server" here and "server" further down; its case does not matter.
    DbswinSource source(archive.settings({{"MODE", "Server"}, {"UID", "DDADMIN"}, {"PWD", "geheim"}}), "dbswin");
    source.initialize();
    ASSERT_TRUE(source.is_available()) << source.last_error().value_or("");
    // In server mode the database is the archive's own file and not a private copy.
    EXPECT_EQ(source.get_status()["db_file"], fs::path(archive.database_file()).generic_string());
    EXPECT_THAT(column(source.list_patients("", 20), "nachname"), ElementsAre("Fern"));

    DbswinSource refused(archive.settings({{"MODE", "server"}, {"UID", "DDADMIN"}, {"PWD", "falsch"}}), "dbswin");
    // A wrong password does not make initialize throw. The source stays unavailable, keeps the
    // server's reason as its last error and writes a line to the log.
    const std::string log = log_of([&] { refused.initialize(); });
    EXPECT_FALSE(refused.is_available());
    EXPECT_THAT(refused.last_error().value_or(""), HasSubstr("password"));
    EXPECT_THAT(log, HasSubstr("Datenquelle DBSWIN nicht erreichbar: "));
}

TEST(DbswinRuntime, ALibraryBesideTheProgramIsTakenAndNamedOnceInThePath)
{
    // The system's library comes first, so that Firebird finds its own folder whatever this test changes.
    const sql::firebird::Client& system = load_firebird_runtime("embedded", "/nonexistent");
    const TemporaryFolder root;
    const os::Path folder = root / "runtime" / "firebird_client";
    fs::create_directories(folder);
    // The library that the system gave, as this process has it mapped.
    std::string installed;
    std::ifstream maps("/proc/self/maps");
    // Each line of this listing ends with the path of the mapped file, and the columns before it
    // contain no slash, so the path starts at the first one.
    for (std::string line; std::getline(maps, line);) {
        if (text::contains(line, "libfbclient"))
            installed = line.substr(line.find('/'));
    }
    // Without a path the link below would point nowhere and the remaining checks would fail for a
    // misleading reason.
    ASSERT_FALSE(installed.empty());
    fs::create_symlink(installed, folder / "libfbclient.so.2");

    // Loading changes the environment of the whole process, so both values are noted here and put
    // back before the test ends.
    const auto path_before = os::get_environment("PATH");
    const auto firebird_before = os::get_environment("FIREBIRD");
    // Both modes share one client for the same folder, so the addresses are equal.
    EXPECT_EQ(&load_firebird_runtime("client", root.path().string()),
              &load_firebird_runtime("server", root.path().string()));
    EXPECT_NE(&load_firebird_runtime("client", root.path().string()), &system);
    EXPECT_EQ(os::get_environment("FIREBIRD"), folder.string());
    // The library has been requested three times from this folder by now, yet the folder stands
    // once at the front of the search path.
    EXPECT_EQ(os::get_environment("PATH"), folder.string() + ":" + path_before.value_or(""));
    os::set_environment("PATH", path_before.value_or(""));
    os::set_environment("FIREBIRD", firebird_before.value_or(""));

    // Without a library beside the program, this system's own stands in.
    EXPECT_EQ(&load_firebird_runtime("client", (root / "empty").string()), &system);
}

TEST(DbswinRegistry, WithSeveralArchivesEachReferenceNamesItsOwn)
{
    const FirebirdArchive first;
    const FirebirdArchive second;
    // Both archives hold the same patient with the same number and file name. The files differ in
    // the text after their JPEG start, so the bytes read later tell which archive answered.
    for (const FirebirdArchive* archive : {&first, &second}) {
        archive->sql(
            "INSERT INTO patient (pnr, knr, gdate, pnname, pvname) VALUES ('5', '5', '1970-01-01', 'Roth', 'Eva');"
            "INSERT INTO xrayvideo (ityp, vorgnr, pnr, orgfile, aufndatum) VALUES (1, 'V', '5', 'A.XTF', "
            "'2024-01-01');");
        archive->write_file(R"(XrayImg\A.XTF)", archive == &first ? "\xff\xd8\xff erstes" : "\xff\xd8\xff zweites");
    }
    const TemporaryFolder cache;
    // The keys are the names that stand before the references, as in "filiale::DBSWIN", and tell
    // the two archives apart.
    const Json config = {{"praxis", first.settings()}, {"filiale", second.settings()}};
    DataSourceRegistry registry(all_source_types(), config, cache.path());
    registry.load();
    registry.configure();
    registry.initialize();

    const auto patients = registry.list_patients("Roth", 20);
    // The same person in two archives is found as one entry, and its details bring the recordings
    // of both together.
    ASSERT_THAT(patients, SizeIs(1));
    const auto details = registry.get_patient_details(patients[0]["id"]);
    ASSERT_TRUE(details);
    EXPECT_THAT(column(recordings_of(*details), "orig"),
                testing::UnorderedElementsAre(testing::EndsWith(R"(|praxis::DBSWIN::XTF::XrayImg\A.XTF)"),
                                              testing::EndsWith(R"(|filiale::DBSWIN::XTF::XrayImg\A.XTF)")));
    // The request names the .jpg, but the stream returns the bytes of the stored XTF file from the
    // second archive.
    EXPECT_EQ(registry.get_image_stream(R"(filiale::DBSWIN::XTF::XrayImg\A.jpg)").stream.read(),
              "\xff\xd8\xff zweites");
    // A bare reference, as the only archive of its type hands it out, could be either archive's image.
    EXPECT_THROW(registry.get_image_stream(R"(DBSWIN::XTF::XrayImg\A.jpg)"), NotFoundError);
    EXPECT_THROW(registry.get_thumbnail_stream(R"(DBSWIN::XTF::XrayImg\A.jpg)"), NotFoundError);

    // With a single archive the reference needs no name before it: "orig" then ends in the bare
    // form, and that bare form, refused above, finds its image.
    DataSourceRegistry alone(all_source_types(), Json{{"filiale", second.settings()}}, cache.path());
    alone.load();
    alone.initialize();
    const auto own = alone.get_patient_details("filiale:5");
    EXPECT_THAT(recordings_of(*own).at(0)["orig"].get<std::string>(),
                testing::EndsWith(R"(|DBSWIN::XTF::XrayImg\A.XTF)"));
    EXPECT_EQ(alone.get_image_stream(R"(DBSWIN::XTF::XrayImg\A.jpg)").stream.read(), "\xff\xd8\xff zweites");
}

} // namespace
} // namespace tavrinox::dbswin
