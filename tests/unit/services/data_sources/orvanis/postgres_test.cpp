// The archive's statements against a real PostgreSQL server that the test starts for itself. The connection
// string names no port, so the server listens only on a socket in a folder of its own, at the standard port.
#include <fstream>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/os/process.h"
#include "tests/unit/services/data_sources/orvanis/archive_fixture.h"

namespace tavrinox::orvanis {
namespace {

// Program names are appended to this directly, so the trailing slash has to stay.
const std::string binaries = "/usr/lib/postgresql/15/bin/";

// Owns a throwaway database cluster: the constructor initialises it, starts the server and creates
// the database archiv, and the destructor stops the server. A step that fails throws, so a test
// body runs only against a server that is up.
class PostgresServer {
public:
    PostgresServer()
    {
        std::filesystem::create_directories(folder_ / "socket");
        // The unnamed stream is closed at the end of this statement, so the password is on disk
        // before initdb reads it.
        std::ofstream(folder_ / "password") << password;
        // The server refuses to run as root, so it runs as the account that its package made.
        if (geteuid() == 0) {
            prefix_ = {"runuser", "-u", "postgres", "--"};
            // This bypasses run() and its prefix, because handing files over needs root. The
            // password file and the socket folder must exist by now, or the postgres account could
            // not use them.
            check(os::run_process({"chown", "-R", "postgres:postgres", folder_.path().string()}));
        }
        // Password authentication holds for socket connections too. With trust in its place a
        // wrong password would be let in, and the tests of a refused login would fail.
        check(run({binaries + "initdb", "-D", data(), "-U", "orvanis", "--auth=scram-sha-256",
                   "--pwfile=" + (folder_ / "password").string(), "-E", "UTF8", "--locale=C.UTF-8"}));
        start();
        // initdb does not make this database, and createdb is a client, so it needs the running
        // server and the password.
        check(run({binaries + "createdb", "-h", socket(), "-U", "orvanis", "archiv"}, password));
    }
    ~PostgresServer() { stop(); }

    // Serves the first start and the restart after stop(). The data folder stays the same, so
    // tables and rows outlive an outage; -w returns once the server takes connections.
    void start()
    {
        // The text after -o is one argument that pg_ctl hands on to the server. An empty
        // listen_addresses turns TCP off, and -k puts the socket into this object's folder, so
        // servers with the same port number do not collide.
        check(run({binaries + "pg_ctl", "-D", data(), "-l", (folder_ / "log").string(), "-w", "-o",
                   "-k " + socket() + " -c listen_addresses=''", "start"}));
        // Reached only when pg_ctl reported success, so a failed start leaves nothing for stop()
        // to do.
        running_ = true;
    }

    // Does nothing when the server is already down, so a test may call it before the destructor
    // does. Immediate mode does not wait for clients that are still connected, and the exit code
    // is not checked, because check() would throw out of the destructor.
    void stop()
    {
        if (running_)
            run({binaries + "pg_ctl", "-D", data(), "-m", "immediate", "-w", "stop"});
        running_ = false;
    }

    // The DATABASE block of an archive's settings. SERVER is a folder, which the PostgreSQL client
    // library takes as the place of the socket because it begins with a slash.
    Json settings(const std::string& user_password = password) const
    {
        return {{"DRIVER", "PostgreSQL Unicode"},
                {"SERVER", socket()},
                {"DATABASE", "archiv"},
                {"UID", "orvanis"},
                {"PWD", user_password}};
    }

    // Both ; and } have a meaning in an ODBC connection string, so logging in works only if the
    // value is quoted: in braces with the closing one doubled it reads {Zahn;arzt}}}.
    static constexpr const char* password = "Zahn;arzt}";

private:
    std::string data() const { return (folder_ / "data").string(); }
    std::string socket() const { return (folder_ / "socket").string(); }

    // With a password, for the client programs.
    os::ProcessResult run(const os::Command& command, std::string_view client_password = {}) const
    {
        // The order matters: runuser comes first and env after it, so that the variable is set for
        // the program itself. As root, createdb becomes: runuser -u postgres -- env PGPASSWORD=...
        // createdb.
        os::Command full = prefix_;
        if (!client_password.empty())
            full.insert(full.end(), {"env", "PGPASSWORD=" + std::string{client_password}});
        full.insert(full.end(), command.begin(), command.end());
        return os::run_process(full);
    }

    static void check(const os::ProcessResult& result)
    {
        if (result.exit_code != 0)
            throw RuntimeError(result.output + result.errors);
    }

    // Members are destroyed after the destructor's body, so the folder is still there while the
    // server is being stopped.
    TemporaryFolder folder_;
    os::Command prefix_;
    bool running_ = false;
};

TEST(OrvanisOnPostgres, TheSameStatementsListPatientsAndRecordings)
{
    PostgresServer server;
    TestArchive archive(server.settings());
    const auto patient =
        archive.add_patient("Jäger", "Björn", {{"Birthday", "1975-06-30 00:00:00"}, {"CardId", "K-1"}});
    // This patient is listed despite IsDeleted, and without recordings the date of the last one is
    // an empty text.
    archive.add_patient("Ohne", "Bilder", {{"IsDeleted", true}});
    const auto image =
        archive.add_media(patient, "P_7\\a.dcm", "2024-04-01 08:00:00",
                          {{"RootNode", "R"}, {"PreviewFilePath", "P_7\\a.jpg"}, {"AnatomicRegions", "36"}});
    archive.add_media(patient, "P_7\\b.tif", "2024-04-02 08:00:00", {{"RootNode", "R"}, {"IsHidden", true}});
    // The latest of the three recordings: it gives letzte_aufnahme its 01.05.2024, although the
    // patient's details list a.dcm alone.
    archive.add_media(patient, "P_7\\c.png", "2024-05-01 08:00:00", {{"MediaBaseDescriptorId", panoramic}});
    const auto doctor = archive.insert("OwsUser", Json::object());
    archive.insert("Finding",
                   {{"AssociatedMediaId", image},
                    {"PatientId", patient},
                    {"ResponsibleDoctorId", doctor},
                    {"Description", "Karies"},
                    {"AnatomicRegions", "36"},
                    {"CreationTimeStamp", "2024-04-01 08:30:00"}});

    OrvanisSource source(archive.settings(), "orvanis");
    source.configure();
    ASSERT_TRUE(source.healthcheck()) << source.last_error().value_or("");

    const auto patients = source.list_patients("", 10);
    ASSERT_EQ(patients.size(), 2U);
    EXPECT_EQ(patients[0]["nachname"], "Jäger");
    EXPECT_EQ(patients[0]["letzte_aufnahme"], "01.05.2024");
    EXPECT_EQ(patients[0]["geburtsdatum"], "30.06.1975");
    EXPECT_EQ(patients[1]["letzte_aufnahme"], "");
    EXPECT_EQ(source.list_patients("ÄGE", 10).size(), 0U); // The collation decides; PostgreSQL's is exact.
    EXPECT_EQ(source.list_patients("äge", 10).size(), 1U);

    const auto details = source.get_patient_details("orvanis:" + std::to_string(patient));
    ASSERT_TRUE(details);
    const auto recordings = recordings_of(*details);
    ASSERT_EQ(recordings.size(), 1U);
    EXPECT_EQ(recordings[0]["orig"], "orvanis::P_7\\a.dcm");
    EXPECT_EQ(source.get_patient_by_guid(record_text(*details, "guid")).value()["cardid"], "K-1");
    EXPECT_EQ(source.list_patient_images_by_guid(record_text(*details, "guid")).size(), 1U);
    const auto findings = source.get_findings_for_image_path("orvanis::P_7\\a.dcm");
    ASSERT_EQ(findings.size(), 1U);
    // The time is that of the finding, 08:30, and not the 08:00 of its recording.
    EXPECT_EQ(findings[0]["date"], "01.04.2024 08:30");
    // The path of the preview, without a source prefix, leads to the regions of the same
    // recording.
    EXPECT_EQ(source.get_anatomic_regions_for_path("P_7\\a.jpg")["raw"], "36");

    // The card number doubles as the given name, so the names found below tell which rows matched.
    for (const char* card : {"1001", " 1001", "1002", "A12"})
        archive.add_patient("Karte", card, {{"CardId", card}});
    // PostgreSQL compares letter case.
    const auto rows = source.list_patients_of_card_numbers({"1001", "a12"});
    ASSERT_TRUE(rows);
    std::vector<std::string> found;
    for (const Json& row : *rows)
        found.push_back(record_text(row, "vorname") + "/" + record_text(row, "nachname"));
    // 1001 also finds the number stored with a leading blank, and a12 finds A12 although the
    // server tells the cases apart.
    EXPECT_THAT(found, testing::UnorderedElementsAre("1001/Karte", " 1001/Karte", "A12/Karte"));
}

TEST(OrvanisOnPostgres, ARefusedLoginAndAnOutageMakeTheSourceUnavailableUntilTheServerIsBack)
{
    PostgresServer server;
    TestArchive archive(server.settings());
    Json settings = archive.settings();

    // Changes a copy; archive.settings() still gives the right password for the reload below.
    settings["DATABASE"]["PWD"] = "falsch";
    OrvanisSource refused(settings, "orvanis");
    EXPECT_FALSE(refused.test_settings(settings).success);
    refused.configure();
    EXPECT_FALSE(refused.healthcheck());
    EXPECT_THAT(refused.get_status()["error"].get<std::string>(), testing::HasSubstr("password authentication failed"));

    // The password changes in the settings: the pool is replaced on the next configuration.
    refused.reload(archive.settings());
    EXPECT_TRUE(refused.is_available());
    EXPECT_TRUE(refused.test_settings(archive.settings()).success);
    EXPECT_EQ(refused.test_settings(archive.settings()).message, "Orvanis-Verbindung erfolgreich.");

    server.stop();
    EXPECT_FALSE(refused.healthcheck());
    // A query during the outage throws, so it cannot be mistaken for an archive without patients.
    EXPECT_THROW(refused.list_patients("", 5), RuntimeError);
    server.start();
    // The kept connection died with the server; the check replaces it without being told.
    EXPECT_TRUE(refused.healthcheck()) << refused.last_error().value_or("");
    // The whole status is compared, so the error of the outage must be gone and no further key may
    // remain.
    EXPECT_EQ(refused.get_status(), Json::parse(R"({"key": "orvanis", "name": "Orvanis", "available": true,
                                                    "error": null})"));
}

// The reason in German, and the driver's own words after it in brackets for whoever looks further: in the
// connection test's answer and in the status that the pages show.
TEST(OrvanisOnPostgres, FailuresAreToldInGermanWithTheDriversText)
{
    PostgresServer server;
    TestArchive archive(server.settings());
    // The new user may log in but has been granted no table, so the connection succeeds and the
    // first read is refused.
    archive.connection().query({"CREATE USER leser PASSWORD 'lesen'"});
    archive.connection().query({"CREATE DATABASE leer"});
    Json without_rights = archive.settings();
    without_rights["DATABASE"]["UID"] = "leser";
    without_rights["DATABASE"]["PWD"] = "lesen";
    Json without_tables = archive.settings();
    without_tables["DATABASE"]["DATABASE"] = "leer";
    Json refused = archive.settings();
    refused["DATABASE"]["PWD"] = "falsch";

    // The cases refer to the settings above instead of copying them, so those must live until the
    // loop ends.
    const struct {
        const Json& settings;
        bool connects;
        std::string reason;
        std::string driver_text;
    } cases[] = {
        {refused, false, "Die Verbindung zur Datenbank ist fehlgeschlagen (", "password authentication failed"},
        {without_rights, true, "Dem Datenbankbenutzer fehlen Leserechte (", "permission denied for table"},
        {without_tables, true, "Die Datenbank hat nicht den erwarteten Aufbau (", "does not exist"},
    };
    for (const auto& [settings, connects, reason, driver_text] : cases) {
        OrvanisSource source(settings, "orvanis");
        const ConnectionTestResult tested = source.test_settings(settings);
        EXPECT_FALSE(tested.success);
        // The connection test puts the words about the successful login into its message; the
        // status leaves them out and has the key cannot_read instead.
        EXPECT_THAT(tested.message,
                    testing::StartsWith((connects ? "Verbunden, aber kann nicht lesen: " : "") + reason));
        EXPECT_THAT(tested.message, testing::HasSubstr(driver_text));

        source.configure();
        EXPECT_FALSE(source.healthcheck());
        const Json status = source.get_status();
        EXPECT_EQ(status.contains("cannot_read"), connects);
        EXPECT_THAT(status["error"].get<std::string>(), testing::StartsWith(reason));
        EXPECT_THAT(status["error"].get<std::string>(), testing::HasSubstr(driver_text));
    }
}

} // namespace
} // namespace tavrinox::orvanis
