/*
 * Checks how the registry turns the rows of several archives into patients and finds them again.
 * Each row gets a match key from its number, birth date and names; rows of one person are merged,
 * and the key becomes the id that `open` later resolves back to records in the archives. Most
 * tests fill `patients`, call `start`, list or search, and then open the listed id or compare the
 * calls each archive got. The free functions for names, numbers and the member index are tested
 * directly. Archives that are offline, failing or hanging must show up as not answering, which is
 * kept apart from finding nobody.
 */
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>

#include "platform/errors.h"
#include "services/data_sources/registry/member_index.h"
#include "services/data_sources/registry/patient_directory.h"
#include "services/data_sources/registry/patient_matching.h"
#include "tests/unit/support/scripted_archives.h"

namespace tavrinox {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

class Patients : public RegistryTest {
protected:
    // Takes the first row. `at` throws when the search found nothing, so a wrong query fails the
    // test clearly.
    std::string listed_id(const std::string& query) { return registry_->list_patients(query).at(0).at("id"); }

    // Sixty other people whom a search for "7", "Meier" or "Hans" finds first.
    static void add_crowd(ScriptedArchive& archive)
    {
        // The three digits make each person distinct: 100 gives the id x100, the birth date
        // 01.01.1100 and the number 7100. As no two share a birth date or number, the sixty are
        // not merged.
        for (int i = 100; i < 160; ++i) {
            const std::string number = std::to_string(i);
            archive.patients.push_back({"x" + number, "Meier", "Hans", "01.01.1" + number, "7" + number});
        }
    }
};

TEST_F(Patients, MatchKeyIsTheFirstFormWhosePartsAreKnown)
{
    // The forms in order: number and birth date, number and names, names and birth date, and last
    // the source with its own id. " 01.02.1980 " becomes 1980-02-01, while "1.2.1980" is kept as
    // written. The number 12.0 reads as 12. An absent number is replaced by the karteinummer, but
    // "-" is not, and that row falls back to names. Names in other scripts leave nothing for this
    // key, so 李 明 gets the source form.
    const std::pair<ScriptedPatient, std::string> cases[]{
        {{"1", "Müller", "Hans", " 01.02.1980 ", "A-12"}, "patientidbirth:a12:1980-02-01"},
        {{"1", nullptr, nullptr, "1.2.1980", "007"}, "patientidbirth:007:1.2.1980"},
        {{"1", "", "", "01.02.1980", 4711}, "patientidbirth:4711:1980-02-01"},
        {{"1", "", "", "01.02.1980", 12.0}, "patientidbirth:12:1980-02-01"},
        {{"1", "MÜLLER-Straße", "José", nullptr, "12 34/5"}, "patientidname:12345:muellerstrasse:jos"},
        {{"1", "O'Neil", "Jean-Luc", "01.02.1980", ""}, "namebirth:oneil:jeanluc:1980-02-01"},
        {{.id = "1", .birth_date = "01.02.1980", .extra = {{"karteinummer", "9"}}}, "patientidbirth:9:1980-02-01"},
        {{"1", "Ott", "Jo", "01.02.1980", "-", "", {}, {{"karteinummer", "9"}}}, "namebirth:ott:jo:1980-02-01"},
        {{"1", "李", "明", "01.02.1980", ""}, "source:a:1"},
        {{"x:1", "Ott", "", "", "12"}, "source:a:x:1"},
    };
    start();
    for (const auto& [patient, key] : cases) {
        // One patient at a time, so the first row listed is the case under test and no two cases
        // can merge.
        a_.patients = {patient};
        const Json listed = registry_->list_patients().at(0);
        // The id names the person, by the key of its rows and its names.
        EXPECT_EQ(shared_match_key(listed.at("match_key").get<std::string>()), key);
        EXPECT_TRUE(parse_person_match_key(listed.at("match_key").get<std::string>())) << key;
        EXPECT_THAT(open(listed.at("id")), ElementsAre("a/" + patient.id)) << key;
    }
}

TEST_F(Patients, IdsThatBrowsersKeepHaveAFixedForm)
{
    EXPECT_EQ(make_registry_patient_id("source:a:?\?\?>"), "registry:c291cmNlOmE6Pz8_Pg");
    EXPECT_EQ(decode_registry_patient_id("registry:c291cmNlOmE6Pz8_Pg"), "source:a:?\?\?>");

    start();
    // Ids that cannot be decoded or whose content is no usable key. A single character such as A
    // holds only six bits, less than one byte.
    std::vector<std::string> ids{"registry:", "registry:A", "registry:_w", "registry:bmFtZWJpcnRoOg"};
    // Keys that name no person, the forms of persons handed out before among them.
    for (const std::string key :
         {R"(patient:["patient:[\"namebirth:a:b:c\",\"a\",\"b\"]","a","b"])", R"(patient:["namebirth:a:b:c","a",""])",
          R"(patient:["namebirth:a:b:c","a","b","x:1"])", R"(patient:["namebirth:a:b:c","a",7])", "patient:{}",
          "patient:[", "patient:", R"(person:["namebirth:a:b:c","a","b"])", "namebirth:a:b:c"})
        ids.push_back(make_registry_patient_id(key));
    for (const std::string& id : ids)
        EXPECT_THAT(open(id), ElementsAre("names nobody")) << id;
    // Such ids are turned down by their form alone: apart from starting, the archive was not asked
    // anything.
    EXPECT_THAT(a_.calls(), ElementsAre("configure", "initialize"));
}

TEST_F(Patients, MergeInConfigurationOrderWhoeverAnswersFirst)
{
    // Rows a:1 and b:2 have the same key, because A-12 and a12 compare equal and so do the two
    // spellings of the name. b:3 differs by one day in the birth date and stays a patient of its
    // own.
    a_.patients = {{"1", "Müller", "Hans", "01.02.1980", "A-12", "01.01.2020"}};
    b_.patients = {{"2", "MUELLER", "HANS", "01.02.1980", "a12", "05.03.2024"},
                   {"3", "Müller", "Hans", "02.02.1980", "A-12", "01.01.2022"}};
    // Which also shows that the two are asked at the same time.
    a_.on_call = [&](const std::string& call) {
        // Holds a's answer back until b has been asked, so b tends to answer first and the merged
        // row must still lead with a. If the archives were asked one after the other, the wait
        // would run out and this would fail.
        EXPECT_TRUE(!call.starts_with("list") || eventually([&] { return !b_.calls("list").empty(); }));
    };
    start({{"a", entry("a", {{"LABEL", "Röntgen"}})}, {"b", entry("b")}});

    const std::vector<Json> patients = registry_->list_patients();

    // The merged patient comes first because its latest recording, b's of 05.03.2024, is newer
    // than that of b:3 from 01.01.2022.
    ASSERT_THAT(column(patients, "guid"), ElementsAre("guid-a1", "guid-b3"));
    const Json& merged = patients[0];
    // The spelling comes from a, first in the configuration, while the date of the last recording
    // is the latest of all members.
    EXPECT_EQ(merged["nachname"], "Müller");
    EXPECT_EQ(merged["letzte_aufnahme"], "05.03.2024");
    // The listed id is bound to the state of the archives; the registry_id is the same id without
    // that binding.
    EXPECT_EQ(merged["registry_id"], unbound_text(merged["id"].get<std::string>()));
    EXPECT_EQ(merged["sources"].dump(), R"({"a":"a:1","b":"b:2"})");
    EXPECT_THAT(column(merged["source_patients"], "id"), ElementsAre("a:1", "b:2"));
    EXPECT_EQ(merged["source_icons"][0].dump(),
              R"({"source":"a","title":"Röntgen","source_icon_url":"/data-sources/icon/a"})");
    EXPECT_EQ(merged["source_count"], 2);
    // A patient with only one member is marked as merged too, so callers cannot tell the number of
    // sources from this field.
    EXPECT_EQ(patients[1]["merged"], true);
}

TEST_F(Patients, NumbersOfASourceCanBeLeftOutOfMatching)
{
    a_.patients = {{"1", "Ott", "Jo", "01.02.1980", "12"}};
    b_.patients = {{"1", "Lang", "Eva", "01.02.1980", "12"}};
    // Both rows have the number 12 and the same birth date. With the setting off for b, its number
    // takes no part in the key, and Lang is matched by name and birth date instead.
    start({{"a", entry("a")}, {"b", entry("b", {{"MATCH_BY_PATIENT_ID", false}})}});

    std::vector<std::string> keys;
    for (const Json& row : registry_->list_patients())
        keys.push_back(shared_match_key(row.at("match_key").get<std::string>()));
    EXPECT_THAT(keys, ElementsAre("patientidbirth:12:1980-02-01", "namebirth:lang:eva:1980-02-01"));
    // The number must not bring b's record in when the patient is opened either.
    EXPECT_THAT(open(listed_id("Ott")), ElementsAre("a/1"));
}

TEST_F(Patients, ListIsNewestFirstAndCutAfterMerging)
{
    // Only dates with day, month and year in that order count here, with or without leading zeros.
    // The ISO date and the impossible 31 February rank as undated, behind all real dates, although
    // both name the year 2030.
    a_.patients = {{.id = "iso", .last_recording = "2030-01-01"},
                   {.id = "tie1", .last_recording = "5.3.2024"},
                   {.id = "impossible", .last_recording = "31.02.2030"}};
    b_.patients = {{.id = "tie2", .last_recording = "05.03.2024"}, {.id = "new", .last_recording = "01.01.2025"}};
    start();

    // tie1 and tie2 have the same day and keep the order of their archives. The limit of 4 then
    // cuts off "impossible", the last of the five.
    EXPECT_THAT(column(registry_->list_patients("", 4), "source_id"), ElementsAre("new", "tie1", "tie2", "iso"));
    registry_->list_patients("mei", 4);
    // An empty query asks the archive for twice the limit, 8 for 4, and a query with text for the
    // limit itself. The two blanks in "list  8" surround the empty query.
    EXPECT_THAT(a_.calls("list"), ElementsAre("list  8", "list mei 4"));
}

TEST_F(Patients, ACommaSeparatesTheLastNameFromTheFirstNameInEverySource)
{
    // Hans, whose last recording is the oldest, would not be among the 20 newest of the 26 named Schulze.
    for (int i = 10; i < 36; ++i)
        a_.patients.push_back(
            {"s" + std::to_string(i), "Schulze", "Max", "01.01.19" + std::to_string(i), "", "01.01.2025"});
    a_.patients.push_back({"hans", "Schulze", "Hans", "02.02.1960", "", "01.01.2001"});
    a_.patients.push_back({"other hans", "Schulz", "Hans-Peter", "03.03.1970", "", "01.01.2002"});
    // "hans in b" is the same person as a's "hans" by name and birth date. "von Schulze, Hansjörg"
    // shows that each part may stand anywhere within the name.
    b_.patients = {{"hansjoerg", "von Schulze", "Hansjörg", "04.04.1980"},
                   {"hans in b", "Schulze", "Hans", "02.02.1960"}};
    start();

    // The part before the comma is sought in the last name and the part after it in the first
    // name, so "Hans, Schulze" finds nobody. "Schulz" also finds Schulze but not the other way
    // round. With nothing before the comma, the first name alone decides.
    const std::pair<std::string, std::vector<std::string>> cases[]{
        {"Schulze, Hans", {"a:hans", "b:hans in b", "b:hansjoerg"}},
        {"Schulze ,hANS ", {"a:hans", "b:hans in b", "b:hansjoerg"}},
        {"Schulz, Hans", {"a:hans", "a:other hans", "b:hans in b", "b:hansjoerg"}},
        {"Schulze, Ida", {}},
        {"Hans, Schulze", {}},
        {", jörg", {"b:hansjoerg"}},
    };
    for (const auto& [query, ids] : cases) {
        std::vector<std::string> found;
        for (const Json& patient : registry_->list_patients(query, 20)) {
            // A merged row is taken apart into its members, so that the ids of both archives can
            // be compared with the expected ones.
            for (const auto& [key, id] : patient["sources"].items())
                found.push_back(id.get<std::string>());
        }
        // The list is ordered by recording date, which is not at issue here; the expected ids are
        // written in sorted order.
        std::ranges::sort(found);
        EXPECT_EQ(found, ids) << query;
    }
}

TEST(PatientNames, NamesAgreeWhateverTheirLetterCaseUmlautsAccentsBlanksAndHyphens)
{
    // German umlauts and letters such as Ø, Æ and ß are written out, other accents may be missing
    // on one side, and a letter followed by a combining mark equals the composed letter. The last
    // pairs show the same for Vietnamese and Japanese.
    const std::pair<std::string, std::string> cases[]{
        {"Müller", "mueller"},
        {"MÜLLER", "mueller"},
        {" Mueller ", "mueller"},
        {"Mu\u0308ller", "mueller"},
        {"Mül-ler", "mueller"},
        {"Lefèvre", "lefevre"},
        {"Frémd", "fremd"},
        {"von Döhren", "vondoehren"},
        {"Von-Doehren", "vondoehren"},
        {"Straße", "strasse"},
        {"O'Neil", "oneil"},
        {" 李 明 ", "李明"},
        {"Øberg", "oeberg"},
        {"ŁASAK", "lasak"},
        {"Æbelø", "aebeloe"},
        {"Œuvray", "oeuvray"},
        {"Đurić", "duric"},
        {"Þórsdóttir", "thorsdottir"},
        {"GROẞ", "gross"},
        {"Ǝrik", "ǝrik"},
        {"", ""},
        {"José", "Jose"},
        {"JOSÉ", "jose"},
        {"Hùng", "Hung"},
        {"Hu\u031Bng", "Hưng"},
        {"ダイキ", "ダイキ"},
        {"タ\u3099イキ", "ダイキ"},
    };
    // Agreement is more than equal text: José agrees with the unmarked Jose, but as the next table
    // shows, Hùng does not agree with Hưng, whose mark is a different one.
    for (const auto& [name, spelling] : cases)
        EXPECT_TRUE(names_agree(comparable_name(name), comparable_name(spelling))) << name << " " << spelling;
    // A letter that is not written out stays, so that the rest of the name does not stand for the whole; two marks
    // on one Latin letter differ, and in other scripts every mark makes another letter.
    const std::pair<std::string, std::string> different[]{{"李", "王"},     {"Øberg", "Berg"}, {"Łasak", "Asak"},
                                                          {"Æbelø", "Bel"}, {"Ǝrik", "Rik"},   {"Ŋa", "A"},
                                                          {"Hùng", "Hưng"}, {"Hưng", "Hừng"},  {"タイキ", "ダイキ"},
                                                          {"कमल", "कमला"},  {"Jose", "Josef"}, {"Müller", "Muller"}};
    // Tried in both directions, because which of two rows comes first must not decide whether they
    // are one person.
    for (const auto& [name, other] : different) {
        EXPECT_FALSE(names_agree(comparable_name(name), comparable_name(other))) << name << " " << other;
        EXPECT_FALSE(names_agree(comparable_name(other), comparable_name(name))) << other << " " << name;
    }
}

TEST(PatientNumbers, EmptyBlankAndOnlyZerosAreNoNumber)
{
    // Signs and blanks are dropped and letters made small, so A-12 becomes a12. Leading zeros stay
    // when another digit follows: 007 is not the same number as 7. Zeros alone, as in 0-0, count
    // as no number, or all patients without a card would share one.
    const std::pair<std::string, std::string> cases[]{
        {"", ""},    {"   ", ""},    {"0", ""},       {" 0 ", ""},  {"000", ""},
        {"0-0", ""}, {"007", "007"}, {"A-12", "a12"}, {"10", "10"},
    };
    for (const auto& [number, matching] : cases)
        EXPECT_EQ(matching_number(number), matching) << number;
}

TEST(PatientNames, LastNameCommaFirstNameAndTheDisplayNameWithoutTheEmptyPart)
{
    // `joined` is the text with its comma whatever is empty, `shown` the name for display, in
    // which an empty part takes the comma with it.
    struct Case {
        Json last;
        Json first;
        std::string joined;
        std::string shown;
    };
    // Null reads as empty text and the number 7 as "7", since archives may deliver either in a
    // name field.
    const Case cases[] = {
        {"Müller", "Max", "Müller, Max", "Müller, Max"},
        {"Müller", "", "Müller, ", "Müller"},
        {"", "Max", ", Max", "Max"},
        {nullptr, nullptr, ", ", ""},
        {"von Bülow", 7, "von Bülow, 7", "von Bülow, 7"},
    };
    for (const Case& name : cases) {
        const Json patient = {{"nachname", name.last}, {"vorname", name.first}};
        EXPECT_EQ(last_comma_first(record_text(patient, "nachname"), record_text(patient, "vorname")), name.joined);
        EXPECT_EQ(patient_display_name(patient), name.shown) << name.joined;
    }
}

TEST_F(Patients, FailingSourceIsLoggedAndNeverTakenForEmpty)
{
    a_.patients = b_.patients = {{"1", "Ott", "Jo", "01.02.1980", "12"}};
    start();
    // Taken while both archives answer, so the id stands for a person with records in a and b.
    const std::string id = listed_id("");

    // Its records may be the patient's too: the id waits for it instead of opening what the others hold.
    a_.fail_on("details");
    EXPECT_THAT(log_of([&] { EXPECT_THAT(open(id), ElementsAre("not answering")); }),
                HasSubstr("Datenquelle 'a' Fehler bei get_patient_details: kaputt"));
    // An archive that failed to read is asked no more until its health check reads again.
    const SourcePtr a = registry_->sources().find("a");
    // The failed read itself has changed the state of the source; no health check was needed for
    // it.
    EXPECT_TRUE(a->cannot_read());
    EXPECT_EQ(registry_->get_status()["a"]["cannot_read"], true);
    // Only reading details fails so far, so the health check passes and makes a available again.
    registry_->run_healthcheck();
    EXPECT_TRUE(a->is_available());
    // Asked for alone, its patient is not said to be missing either.
    EXPECT_THAT(open("a:1"), ElementsAre("not answering"));

    // The list goes on with the others, and says which archive did not answer.
    a_.fail_on("list");
    EXPECT_THAT(log_of([&] {
                    const PatientSearch search = registry_->search_patients();
                    // An assertion in a lambda leaves only the lambda. The test goes on after it
                    // with the checks below.
                    ASSERT_EQ(search.patients.size(), 1U);
                    // The row shows b alone, and the archive that is missing from it is named by
                    // its display name, not by its key.
                    EXPECT_EQ(search.patients[0]["sources"], (Json{{"b", "b:1"}}));
                    EXPECT_THAT(search.unanswered, ElementsAre("Scripted"));
                }),
                HasSubstr("Datenquelle 'a' Fehler bei list_patients: kaputt"));
    EXPECT_THAT(open(id), ElementsAre("not answering"));
    // A search that a cannot read leaves it out of the searches until its health check reads again.
    EXPECT_TRUE(a->cannot_read());
    // With a left out, the search by guid gives the record under b's own id instead of an id for
    // the merged person.
    EXPECT_EQ(unbound_text(registry_->get_patient_by_guid("guid-b1").value()["id"].get<std::string>()), "b:1");
    EXPECT_THAT(column(registry_->list_patient_images_by_guid("guid-b1"), "id"), ElementsAre("b/1"));
}

TEST_F(Patients, AnArchiveTakenBackWhileASearchIsUnderWayIsStillNamedAsNotAnswered)
{
    a_.patients = {{"1", "Ott", "Jo", "01.02.1980", "12"}};
    b_.patients = {{"2", "Lang", "Eva", "03.04.1990", "34"}};
    start();
    const SourcePtr a = registry_->sources().find("a");
    // Its health check reads again while the other archive answers, which is asked alone.
    b_.on_call = [&](const std::string& call) {
        if (call.starts_with("list"))
            a->mark_available();
    };
    a->mark_unavailable("kaputt");
    const PatientSearch search = registry_->search_patients();
    ASSERT_EQ(search.patients.size(), 1U);
    EXPECT_EQ(search.patients[0]["nachname"], "Lang");
    EXPECT_THAT(search.unanswered, ElementsAre("Scripted"));

    // While a does not answer, the practice software's sign-on for its patient is not told that there is none.
    b_.on_call = nullptr;
    a->mark_unavailable("kaputt");
    // An empty result would mean that no archive has the patient, which nobody can know while a is
    // silent.
    EXPECT_THROW(registry_->find_patient_for_sso({.firstname = "Jo", .lastname = "Ott", .birthday = "01.02.1980"}),
                 ArchiveNotAnsweringError);
    // Once it answers, the patient is found, and one whom no archive has is nobody.
    a->mark_available();
    EXPECT_TRUE(registry_->find_patient_for_sso({.firstname = "Jo", .lastname = "Ott", .birthday = "01.02.1980"}));
    EXPECT_FALSE(registry_->find_patient_for_sso({.firstname = "Mand", .lastname = "Nie", .birthday = "01.01.2000"}));
}

TEST_F(Patients, ArchiveThatHangsIsLateForEveryoneWhileTheOthersAnswerUntilItsHealthCheckPasses)
{
    // The calls of archive a that hang, for ten seconds at most, until the archive is released.
    static constexpr std::array<std::string_view, 3> hanging{"", "list", "details"};
    // An index into `hanging`. 0 means that nothing hangs and has to be tested first, because
    // every call begins with the empty text stored there.
    std::atomic<std::size_t> hangs = 0;
    std::atomic<bool> is_released = false;
    a_.patients = b_.patients = {{"1", "Ott", "Jo", "01.02.1980", "12"}};
    a_.on_call = [&](const std::string& call) {
        if (hangs != 0 && call.starts_with(hanging[hangs]) && !is_released)
            eventually([&] { return is_released.load(); });
    };
    // a gets one second to answer; b keeps its default. The message checked below names this
    // limit.
    start({{"a", entry("a", {{"TIMEOUT", 1}})}, {"b", entry("b")}});
    // Taken while nothing hangs yet, so the id covers the records of both archives.
    const std::string id = listed_id("Ott");
    const auto members = [&](const std::string& query) {
        return column(registry_->list_patients(query).at(0)["source_patients"], "id");
    };

    // `ask` is run several times in each round, during and after the hang, so it must be
    // repeatable and may depend only on the state of the archives.
    struct Case {
        std::size_t hanging;
        std::function<std::vector<std::string>()> ask;
        std::vector<std::string> without_a;
    };
    // Lists and the search by guid go on with b alone. Opening the merged id does not, because a's
    // recordings would be missing without a word.
    const Case cases[]{
        {1, [&] { return members("Ott"); }, {"b:1"}},
        {1, [&] { return members("Ott, Jo"); }, {"b:1"}},
        {2, [&] { return open(id); }, {"not answering"}},
        {1,
         [&] {
             const std::optional<Json> found = registry_->get_patient_by_guid("guid-b1");
             return std::vector<std::string>{found ? unbound_text(found->at("id").get<std::string>()) : "none"};
         },
         {"b:1"}},
    };
    for (const Case& test : cases) {
        hangs = test.hanging;
        is_released = false;
        // The archive keeps the calls of earlier rounds, so the round is judged by the increase.
        const std::size_t calls_before = a_.calls(std::string{hanging[test.hanging]}).size();
        const auto asked_at = std::chrono::steady_clock::now();
        EXPECT_EQ(test.ask(), test.without_a) << hanging[test.hanging];
        // Five seconds lie well above the limit of one second and well below the ten that a
        // hanging call may take, so waiting for the call itself would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - asked_at, std::chrono::seconds{5}) << hanging[test.hanging];
        EXPECT_FALSE(registry_->sources().find("a")->is_available());
        EXPECT_THAT(registry_->sources().find("a")->last_error().value_or(""), HasSubstr("1 Sekunden"));

        // While it is late, the archive is not asked again.
        EXPECT_EQ(test.ask(), test.without_a);
        // One more call although it was asked twice: the second answer came without touching a.
        EXPECT_EQ(a_.calls(std::string{hanging[test.hanging]}).size(), calls_before + 1);

        // Once its late call has ended and its health check passes, it is asked again.
        is_released = true;
        // Repeated because the late call may still be ending when the first check runs. The rise
        // beyond one call shows that a is really asked again.
        EXPECT_TRUE(eventually([&] {
            registry_->run_healthcheck();
            test.ask();
            return a_.calls(std::string{hanging[test.hanging]}).size() > calls_before + 1;
        })) << hanging[test.hanging];
    }
}

TEST_F(Patients, PatientOfAnOfflineSourceIsNotLookedForElsewhere)
{
    // Both archives use the id 1 for a patient, so a search elsewhere for "a:1" would wrongly hit
    // b's.
    a_.patients = b_.patients = {{"1"}};
    a_.is_online = false;
    start();

    EXPECT_THAT(open("a:1"), ElementsAre("not answering"));
    EXPECT_THAT(open("b:1"), ElementsAre("b/1"));
}

TEST_F(Patients, WhileAnArchiveIsAwayTheRowsOfANumberGetIdsOfTheirPersons)
{
    const std::string shared = make_registry_patient_id("patientidbirth:12:1980-02-01");
    a_.patients = {{"1", "Müller", "Hans", "01.02.1980", "12"}};
    b_.patients = {{"1", "Fremd", "Otto", "01.02.1980", "12"}};
    start();
    const std::vector<Json> listed = registry_->list_patients();
    // Number and birth date are the same for both rows, and only the names keep these two persons
    // apart.
    ASSERT_THAT(column(listed, "nachname"), UnorderedElementsAre("Müller", "Fremd"));
    EXPECT_THAT(open(shared), ElementsAre("names nobody"));

    a_.is_online = false;
    // Starts anew with a offline, so b's row is the only one left under the number.
    start();
    const Json fremd = registry_->list_patients().at(0);
    // The key carries the names even though b's row now looks unambiguous. Without them Fremd
    // would get another id than before, one that might mean Müller once a is back.
    EXPECT_EQ(fremd["match_key"], R"(patient:["patientidbirth:12:1980-02-01","fremd","otto"])");
    EXPECT_THAT(column(listed, "id"), testing::Contains(fremd["id"]));
    EXPECT_THAT(open(fremd["id"]), ElementsAre("b/1"));
    // The plain id of the number and birth date, as handed out before, names nobody at all.
    EXPECT_THAT(open(shared), ElementsAre("names nobody"));
    // Fremd opens from b. Müller's record is in a, so his id waits for it and does not open the
    // other person of that number.
    for (const Json& person : listed)
        EXPECT_THAT(open(person["id"]), ElementsAre(person["nachname"] == "Fremd" ? "b/1" : "not answering"));
}

TEST_F(Patients, IdWithoutItsSourceOpensOnlyWhileThereIsOneArchive)
{
    a_.patients = b_.patients = {{"1"}};
    start();
    EXPECT_THAT(open("1"), ElementsAre("not found"));
    a_.is_online = false;
    // Two archives are still configured, and one being offline does not make the bare id
    // unambiguous.
    start();
    EXPECT_THAT(open("1"), ElementsAre("not found"));

    start({{"b", entry("b")}});
    EXPECT_THAT(open("1"), ElementsAre("b/1"));
}

TEST_F(Patients, OpenWithEveryArchivesRecordingsAlsoAfterARestart)
{
    struct Case {
        std::string query; // Finds the patient in archive a alone.
        ScriptedPatient in_a;
        ScriptedPatient in_b;
    };
    // In each case b spells something differently: the umlaut, the card number, the first name or
    // the last name. The key is the same for both, so the registry must find b's record by other
    // texts than the query.
    const Case cases[]{
        {"Müller", {"1", "Müller", "Eva", "01.02.1980"}, {"1", "Mueller", "Eva", "01.02.1980"}},
        {"A-12", {"2", "Ott", "Jo", "01.02.1980", "A-12"}, {"2", "Ott", "Jo", "01.02.1980", "A 12"}},
        {"Zoe", {"3", "Meier", "Zoe", "01.02.1980", "7"}, {"3", "Meier", "ZOE", "01.02.1980", "7"}},
        {"MEIER", {"4", "MEIER", "Hans", "01.02.1980"}, {"4", "Meier", "Hans", "01.02.1980"}},
    };
    // The crowd stands first in both archives, so a search by the number 7, Meier or Hans fills
    // its result with other people before the wanted one.
    add_crowd(a_);
    add_crowd(b_);
    start();
    for (const Case& test : cases) {
        // The patients of earlier cases stay in the archives; their own ids and names keep the
        // cases apart.
        a_.patients.push_back(test.in_a);
        b_.patients.push_back(test.in_b);
        // The row counts the record of b as well, found as opening the row finds it.
        const Json listed = registry_->list_patients(test.query).at(0);
        ASSERT_EQ(listed["source_count"], 2) << test.query;
        // A new start before opening, so the id has to work without anything that only the earlier
        // registry held in memory.
        start();
        EXPECT_THAT(open(listed["id"]), UnorderedElementsAre("a/" + test.in_a.id, "b/" + test.in_b.id)) << test.query;
    }
}

TEST_F(Patients, ArchiveThatFindsCardNumbersGivesTheRowAndTheDetailsEveryRecordOfTheNumber)
{
    a_.patients = {{"1", "Müller", "Jürgen", "14.03.1968", "1001", "01.01.2024"}};
    // No text of the row finds the first one; the others are another person and another birth date.
    b_.patients = {{"7", "MUELLER", "Juergen", "14.03.1968", "10 01"},
                   {"8", "Fremd", "Otto", "14.03.1968", "1001"},
                   {"9", "Müller", "Jürgen", "15.03.1968", "1001"}};
    // Only b can look up card numbers itself. It finds "10 01" for 1001, which a text search for
    // the number would miss.
    start({{"a", entry("a")}, {"b", entry("b", {{"FINDS_CARD_NUMBERS", true}})}});

    const Json listed = registry_->list_patients("Jürgen").at(0);
    // The lookup returns all three records of b, of which 8 is dropped for its names and 9 for its
    // birth date.
    EXPECT_THAT(column(listed["source_patients"], "id"), ElementsAre("a:1", "b:7"));
    EXPECT_THAT(open(listed["id"]), UnorderedElementsAre("a/1", "b/7"));
    // One lookup for the list and one for opening the patient.
    EXPECT_THAT(b_.calls("card numbers"), ElementsAre("card numbers 1001", "card numbers 1001"));
    // The lookup replaces searches by text: apart from the user's own query, b was not searched at
    // all.
    EXPECT_THAT(b_.calls("list"), ElementsAre("list Jürgen 20"));
}

TEST_F(Patients, EachArchiveIsAskedOnceForTheNumbersOfAPageToTellTheirPersonsApart)
{
    // Does not match the query "Jo" but shares number and birth date with Müller, so it matters
    // for telling the persons of that number apart.
    a_.patients = {{"5", "Fremd", "Otto", "01.02.1980", "1001"}};
    b_.patients = {{"1", "Müller", "Jo", "01.02.1980", "1001"}, {"2", "Ott", "Jo", "01.02.1981", "1002"}};
    start({{"a", entry("a", {{"FINDS_CARD_NUMBERS", true}})}, {"b", entry("b", {{"FINDS_CARD_NUMBERS", true}})}});

    EXPECT_THAT(column(registry_->list_patients("Jo"), "match_key"),
                UnorderedElementsAre(R"(patient:["patientidbirth:1001:1980-02-01","mueller","jo"])",
                                     R"(patient:["patientidbirth:1002:1981-02-01","ott","jo"])"));
    for (ScriptedArchive* archive : {&a_, &b_}) {
        // Both numbers of the page go out in one call. Asking for each row would cost one call per
        // row and archive.
        EXPECT_THAT(archive->calls("card numbers"), ElementsAre("card numbers 1001,1002"));
        EXPECT_THAT(archive->calls("list"), ElementsAre("list Jo 20"));
    }
}

TEST_F(Patients, MemberThatNoSearchFindsIsOpenedByItsIdWhileThatMeansTheSamePerson)
{
    a_.patients = {{"1", "Ott", "Jo", "01.02.1980", "12", "03.04.2021"}};
    // Has the same id and number as a's patient but is someone else, so following the id into
    // archive c after the reload would open a stranger.
    c_.patients = {{"1", "Lang", "Eva", "09.09.1999", "12"}};
    start({{"a", entry("a")}});
    const Json listed = registry_->list_patients().at(0);

    // Now spelt so that no text of the key finds it, as the archive writes it in capitals and the card with a blank.
    a_.patients = {{"1", "OTT", "JO", "01.02.1980", "1 2", "03.04.2021"}};
    const Json details = registry_->get_patient_details(listed["id"]).value();
    EXPECT_THAT(column(details["aufnahmen"], "id"), ElementsAre("a/1"));
    EXPECT_EQ(details["id"], listed["id"]);
    EXPECT_EQ(details["sources"], listed["sources"]);

    // Handed out before a save that re-pointed its archive, it opens nobody.
    registry_->reload({{"a", entry("c")}});
    // The reload points key a at another archive. The id is bound to the earlier state, so it is
    // refused instead of being looked up in the new one.
    EXPECT_THROW(open(listed["id"]), StaleReferenceError);
}

TEST_F(Patients, TwoRowsOfOneSourceBothShowTheirRecordings)
{
    a_.patients = {{"1", "Ott", "Jo", "01.02.1980", "12"}, {"2", "Ott", "Jo", "01.02.1980", "12"}};
    start();

    const Json details = registry_->get_patient_details(listed_id("")).value();

    EXPECT_THAT(column(details["aufnahmen"], "id"), UnorderedElementsAre("a/1", "a/2"));
    // `sources` has one place for each archive, and the later row takes it. The recordings still
    // come from both rows, and count and icon stand for the archive, not for its rows.
    EXPECT_EQ(details["sources"].dump(), R"({"a":"a:2"})");
    EXPECT_EQ(details["source_count"], 1);
    EXPECT_EQ(details["source_icons"].size(), 1);
}

TEST_F(Patients, RecordingsAreNewestFirstAndMarkedWithTheirSource)
{
    const auto recording = [](Json id, Json date, Json time) {
        return Json{{"id", id}, {"datum", date}, {"aufnahmezeit", time}, {"orig", "a::P_1/x.DCM"}};
    };
    a_.patients = b_.patients = {{"1", "Ott", "Jo", "01.02.1980", "12"}};
    // Mixed forms on purpose: "05.03.2024" and "5.3.2024", "09:05:00" and "9:05", and "14.30",
    // which is no readable time.
    a_.patients[0].recordings = {recording("undated", nullptr, nullptr), recording("bad time", "01.01.2030", "14.30"),
                                 recording(10, "05.03.2024", "09:05:00"), recording(9, "5.3.2024", "9:05"),
                                 recording("iso", "2024-03-06", nullptr)};
    b_.patients[0].recordings = {recording(1, "2024-03-05", "09:05"), recording("day", "05.03.2024", "")};
    start();

    const Json details = registry_->get_patient_details(listed_id("")).value();

    // Recordings 1, 9 and 10 share one moment and are ordered by id as numbers; a delivered 10
    // before 9, and as text 10 would also come first. One without a time follows those of its day.
    // An unreadable time puts the recording at the end, even with a date in 2030.
    EXPECT_THAT(column(details["aufnahmen"], "id"), ElementsAre("iso", "1", "9", "10", "day", "undated", "bad time"));
    EXPECT_THAT(open("a:1"), ElementsAre("iso", "9", "10", "undated", "bad time"));
    const Json& newest = details["aufnahmen"][0];
    EXPECT_EQ(newest["source_title"], "Scripted");
    EXPECT_EQ(newest["source_icon_url"], "/data-sources/icon/a");
    EXPECT_EQ(newest["viewer_modes"].dump(), R"(["preview","dicom"])");
    EXPECT_EQ(unbound_text(newest["original_dicom_path"].get<std::string>()), "a::P_1/x.DCM");
    // The recording brings no path of its own for the preview, so the original serves for both.
    EXPECT_EQ(newest["preview_path"], newest["original_dicom_path"]);
    // The details of each source keep the order in which the archive delivered its recordings;
    // only the merged list is sorted.
    EXPECT_EQ(details["source_details"][0]["aufnahmen"][0]["id"], "undated");
}

TEST_F(Patients, PersonsOfOneNumberAreToldApartByTheirNamesAloneWhateverTheCacheHolds)
{
    // Twins, numbered alike by two archives, and a record of the number without a first name.
    a_.patients = {{"1", "Müller", "Anna", "05.05.2010", "1001"}, {"2", "Ott", "Jo", "01.01.1990", "77"}};
    b_.patients = {{"1", "Müller", "Ben", "05.05.2010", "1001"},
                   {"2", "OTT", "JO", "01.01.1990", "77"},
                   {"3", "Müller", "", "05.05.2010", "1001"}};
    add_crowd(b_);
    // Ids by first name, which works because the three persons of the number differ in it, one of
    // them by having none.
    const auto ids_of_number = [&] {
        std::map<std::string, std::string> ids;
        for (const Json& row : registry_->list_patients("1001"))
            ids[record_text(row, "vorname")] = record_text(row, "id");
        return ids;
    };
    start();
    const auto ids = ids_of_number();
    ASSERT_EQ(ids.size(), 3);
    EXPECT_THAT(open(ids.at("Anna")), ElementsAre("a/1"));
    EXPECT_THAT(open(ids.at("Ben")), ElementsAre("b/1"));
    EXPECT_THAT(open(ids.at("")), ElementsAre("b/3"));
    // The id must not depend on the query: a search for the first name gives the same one as a
    // search for the number.
    EXPECT_EQ(listed_id("Ben"), ids.at("Ben"));
    const std::string shared = make_registry_patient_id("patientidbirth:1001:2010-05-05");
    // Written out by hand, to pin the form of the key: number with birth date, then last and first
    // name as compared.
    const std::string one_person = make_registry_patient_id(R"(patient:["patientidbirth:77:1990-01-01","ott","jo"])");
    // The forms handed out before, of a number and birth date, of them and a last name, and of a person by names
    // without their marks: none names a person, even where the archives hold only one under it.
    const std::string by_last_name = make_registry_patient_id("patientidbirthname:1001:2010-05-05:mueller");
    const std::string earlier_person =
        make_registry_patient_id(R"(person:["patientidbirth:1001:2010-05-05","mueller","ben"])");
    const std::string earlier_one = make_registry_patient_id("patientidbirth:77:1990-01-01");
    for (const std::string& id : {shared, by_last_name, earlier_person, earlier_one, std::string{"registry:"}})
        EXPECT_THAT(open(id), ElementsAre("names nobody")) << id;
    EXPECT_EQ(unbound_text(listed_id("Ott")), one_person);
    EXPECT_THAT(open(one_person), UnorderedElementsAre("a/2", "b/2"));

    // The same ids, whether the cache is lost, the archives are in another order, or both.
    const Json reordered = {{"b", entry("b")}, {"a", entry("a")}};
    for (const Json& config : {reordered, Json{{"a", entry("a")}, {"b", entry("b")}}}) {
        // The registry has to be gone before its cache folder is deleted, as it may still be using
        // the files in it.
        registry_.reset();
        std::filesystem::remove_all(cache_.path());
        std::filesystem::create_directories(cache_.path());
        start(config);
        EXPECT_THAT(open(shared), ElementsAre("names nobody"));
        EXPECT_THAT(open(ids.at("Ben")), ElementsAre("b/1"));
        EXPECT_EQ(ids_of_number(), ids);
    }

    // And when the memory of the members has forgotten them among many others.
    const TemporaryFolder elsewhere;
    // Remembers only two entries, so the searches below push out what it knew of this number.
    MemberIndex small(elsewhere / "members", 2);
    const PatientDirectory directory(registry_->sources(), small, FanOut::sequential);
    for (const std::string query : {"Meier", "Hans", "7", "1", "Meier"})
        directory.list_patients(query, 50);
    // The plain number and birth date are refused as an id, whatever the index still remembers.
    EXPECT_THROW(directory.get_patient_details(shared), UnknownPatientIdError);
    // The directory works on the ids as the archives know them, which the registry binds to their state.
    EXPECT_THAT(column(recordings_of(directory.get_patient_details(unbound_text(ids.at("Anna"))).value()), "id"),
                ElementsAre("a/1"));
    EXPECT_THAT(column(directory.list_patients("Ben", 20), "id"), ElementsAre(unbound_text(ids.at("Ben"))));
}

TEST_F(Patients, SignOnFindsOnePersonOrNobody)
{
    // Each record is a trap for one of the cases: 47110 begins with 4711 and has the newer
    // recording, 30 is held in two scripts by two archives, 40 belongs to two people, and the two
    // Evas differ only in their numbers.
    a_.patients = {{"newest", "Müller", "Hans", "01.02.1980", "47110", "01.01.2025"},
                   {"older", "MÜLLER", "hans", "03.04.1950", "4711", "01.01.2020"},
                   {"li", "李", "明", "01.02.1980", "30"},
                   {"nameless", nullptr, "Kim", "", "31"},
                   {"ott", "Ott", "Jo", "05.05.1975", "0"},
                   {"other ott", "Ott", "Jo", "06.06.1976", "40"},
                   {"eva", "Berg", "Eva", "02.02.1990", "501"},
                   {"other eva", "Berg", "Eva", "02.02.1990", "502"}};
    b_.patients = {{"li", "Li", "Ming", "01.02.1980", "30"}, {"third ott", "Ott", "Ida", "07.07.1977", "40"}};
    add_crowd(b_);
    // Added behind the crowd of the same name, so a search that stops after the first hits would
    // miss this patient.
    b_.patients.push_back({"crowded", "Meier", "Hans", "08.08.1988", "99"});
    start();

    // In order: number, first name, last name, birth date. Whatever is given has to agree, and an
    // empty field is not compared. The birth date is read as 19800201, 1980-02-01 or 01.02.1980,
    // but not as 1.2.1980. The number 0 counts as none, a number alone without a name is not
    // enough, and if two persons remain, as for 40 with Ott alone, the answer is nobody.
    const std::pair<ExternalIdentity, std::string> cases[]{
        {{"4711", "Hans", "Müller", ""}, "older"},
        {{"47110", "Hans", "Müller", "19800201"}, "newest"},
        {{"", "Hans", "Müller", "1980-02-01"}, "newest"},
        // A number that the archive gave another patient is not this one's.
        {{"4711", "Hans", "Müller", "19800201"}, "nobody"},
        {{"unknown", "Hans", "Müller", "1980-02-01"}, "nobody"},
        {{"", "Hans", "Müller", "1.2.1980"}, "nobody"},
        {{"471", "Hans", "Müller", ""}, "nobody"},
        {{"", "hans", "Müller", ""}, "nobody"},
        {{"4711", "Hans", "Schulz", ""}, "nobody"},
        {{"0", "Jo", "Ott", ""}, "nobody"},
        {{"40", "", "Ott", ""}, "nobody"},
        {{"40", "Ida", "Ott", ""}, "third ott"},
        {{"30", "", " 李 ", ""}, "li"},
        {{"30", "Ming", "Li", ""}, "li"},
        {{"30", "", "王", ""}, "nobody"},
        {{"30", "华", "李", ""}, "nobody"},
        {{"31", "", "", ""}, "nobody"},
        {{"31", "Kim", "", ""}, "nameless"},
        {{"", "Hans", "Meier", "08.08.1988"}, "crowded"},
        // One archive keeps two patients of one name and birth date apart by their card numbers.
        {{"", "Eva", "Berg", "02.02.1990"}, "nobody"},
        {{"7", "Eva", "Berg", "02.02.1990"}, "nobody"},
        {{"502", "Eva", "Berg", ""}, "other eva"},
    };
    for (const auto& [identity, expected] : cases) {
        const auto found = registry_->find_patient_for_sso(identity);
        // Compares the archive's own id, which shows which record led to the person.
        EXPECT_EQ(found ? record_text(*found, "source_id") : "nobody", expected)
            << identity.patid << " " << identity.firstname << " " << identity.lastname << " " << identity.birthday;
    }
}

TEST_F(Patients, ExternalIdIsComparedWholeInOneSourceAndLeadsToTheMergedPatient)
{
    // The crowd's numbers all begin with 7, and those from 7100 to 7159 with 71, so a comparison
    // by beginning would find the wrong people for both queries.
    add_crowd(a_);
    a_.patients.push_back({"no card", "Ott-Lang", "Jo", "01.02.1980"});
    // The number is a JSON number here and text in the query; both must compare as "7".
    a_.patients.push_back({"seven", "Ott", "Jo", "01.02.1980", 7});
    b_.patients = {{"1", "Ott", "Jo", "01.02.1980", "7"}};
    start();

    const Json row = registry_->find_patient_by_external_id("a", "7").value();
    EXPECT_EQ(unbound_text(row["id"].get<std::string>()), "a:seven");
    EXPECT_FALSE(registry_->find_patient_by_external_id("a", "71"));
    // A number without letters or digits matches nobody, not even the patient who has no card.
    EXPECT_FALSE(registry_->find_patient_by_external_id("a", "-"));
    EXPECT_FALSE(registry_->find_patient_by_external_id("unknown", "7"));
    // The value is compared whole in other fields as well: Ott-Lang stands earlier in the archive
    // and is not taken for Ott.
    EXPECT_EQ(registry_->find_patient_by_external_id("a", "Ott", "nachname").value()["id"], row["id"]);

    const Json merged = registry_->find_registry_patient_for_source_patient(row).value();
    EXPECT_EQ(merged["sources"].dump(), R"({"a":"a:seven","b":"b:1"})");
    // A row that is merged already leads to itself, so callers need not know which kind of row
    // they hold.
    EXPECT_EQ(registry_->find_registry_patient_for_source_patient(merged), merged);
}

TEST(MemberIndexTest, StaysBoundedAndPrivateAndSurvivesATornLine)
{
    const TemporaryFolder folder;
    const auto file = folder / "members";
    const auto remember = [](MemberIndex& index, const std::string& name) {
        index.remember({{"namebirth:" + name, std::vector<Json>(1, Json::object({{"id", name}}))}});
    };
    {
        // Room for two entries, while the loop below remembers a hundred different names beside
        // "kept".
        MemberIndex index(file, 2);
        for (int i = 0; i < 100; ++i) {
            // Remembering again renews an entry. "kept" is renewed each round and survives, while
            // 98 is pushed out when 99 comes.
            remember(index, "kept");
            remember(index, std::to_string(i));
        }
        EXPECT_THAT(index.recall("namebirth:kept").ids, ElementsAre("kept"));
        EXPECT_THAT(index.recall("namebirth:98").ids, ElementsAre());
        // Stands for a write that broke off: half a record without its end. The stream is a
        // temporary that closes at the end of the statement, so the text is in the file before the
        // next entry is remembered.
        std::ofstream(file, std::ios::app) << "\n{\"key\": \"nameb";
        remember(index, "last");
    }

    // A fresh index has to read past the torn line and find the entry written after it.
    EXPECT_THAT(MemberIndex(file, 2).recall("namebirth:last").ids, ElementsAre("last"));
    // 201 entries were remembered, so the file can only be this small if older lines are removed
    // from it.
    EXPECT_LT(std::filesystem::file_size(file), 400);
#ifndef _WIN32
    using std::filesystem::perms;
    // Only the owner may read or write the file, since its entries hold names and ids of patients.
    // Windows has no such permission bits to compare.
    EXPECT_EQ(std::filesystem::status(file).permissions(), perms::owner_read | perms::owner_write);
#endif
}

} // namespace
} // namespace tavrinox
