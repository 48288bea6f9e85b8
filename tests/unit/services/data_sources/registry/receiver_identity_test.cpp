#include "services/data_sources/registry/receiver_identity.h"

#include <set>

#include "services/data_sources/registry/archive_binding.h"
#include "tests/unit/support/scripted_archives.h"

namespace tavrinox {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

const ScriptedPatient ben{"1", "Weiß", "Ben", "01.01.2010", "K-7"};

class ReceiverIdentity : public RegistryTest {
protected:
    // The details of the listed patient of that first name, as a page holds them.
    Json details_of(const std::string& query, const std::string& first_name)
    {
        for (const Json& row : registry_->list_patients(query)) {
            if (row.at("vorname") == first_name)
                return registry_->get_patient_details(row.at("id")).value();
        }
        ADD_FAILURE() << first_name << " is not listed";
        return Json::object();
    }
};

TEST_F(ReceiverIdentity, TheCardNumberNamesThePatientOnlyWhileNoOneElseInAnyArchiveHasIt)
{
    enum class Archive { answers, fails, is_away };
    struct Case {
        const char* what;
        std::vector<ScriptedPatient> in_a;
        std::vector<ScriptedPatient> in_b;
        Archive b = Archive::answers;
        bool is_number = false;
    };
    const Case cases[]{
        {"alone", {ben}, {}, Archive::answers, true},
        {"the same person in both archives",
         {ben},
         {{"9", "WEISS", "Ben", "01.01.2010", "k7"}},
         Archive::answers,
         true},
        {"and a twin", {ben, {"2", "Weiß", "Lena", "01.01.2010", "K-7"}}, {}},
        {"and another person, born another day, under another spelling in the other archive",
         {ben},
         {{"9", "Roth", "Rita", "02.02.1990", "k7"}}},
        {"while the other archive fails", {ben}, {}, Archive::fails},
        {"while the other archive is away", {ben}, {}, Archive::is_away},
    };
    for (const Case& each : cases) {
        a_.patients = each.in_a;
        b_.patients = each.in_b;
        b_.on_call = nullptr;
        b_.is_online = true;
        start({{"a", entry("a")}, {"b", entry("b")}});
        const Json details = details_of("Weiß", "Ben");
        if (each.b == Archive::fails)
            b_.fail_on("");
        if (each.b == Archive::is_away) {
            b_.is_online = false;
            registry_->run_healthcheck();
        }
        const std::string id = registry_->receiver_patient_id(details);
        if (each.is_number)
            EXPECT_EQ(id, "K-7") << each.what;
        else
            EXPECT_THAT(id, MatchesRegex("K-7-[0-9A-F]{20}")) << each.what;
    }
}

TEST_F(ReceiverIdentity, TheTextOfAPersonIsTheirsAloneAndTheSameAfterEveryStart)
{
    const std::string long_number(64, '8');
    a_.patients = {
        ben,
        {"2", "Weiß", "Lena", "01.01.2010", "K-7"},
        {"3", "Ohne", "Nummer", "03.03.2003", ""},
        {"4", "Ohne", "Zahl", "03.03.2003", "0"},
        {"5", "Back", "Slash", "04.04.2004", "12\\34"},
        {"6", "Lang", "Nummer", "05.05.2005", long_number},
        {"7", "Lang", "Nummern", "05.05.2005", long_number},
    };
    const std::pair<const char*, const char*> persons[]{{"Weiß", "Ben"},    {"Weiß", "Lena"},  {"Ohne", "Nummer"},
                                                        {"Ohne", "Zahl"},   {"Back", "Slash"}, {"Lang", "Nummer"},
                                                        {"Lang", "Nummern"}};
    std::vector<std::string> first_ids;
    for (int round = 0; round < 2; ++round) {
        start({{"a", entry("a")}});
        std::vector<std::string> ids;
        for (const auto& [last_name, first_name] : persons) {
            const Json details = details_of(last_name, first_name);
            ids.push_back(registry_->receiver_patient_id(details));
            EXPECT_THAT(ids.back(), Not(HasSubstr(unbound_text(details.at("id").get<std::string>())))) << first_name;
        }
        if (round == 0)
            first_ids = ids;
        else
            EXPECT_EQ(ids, first_ids) << "after a restart";
    }
    EXPECT_THAT(first_ids[0], MatchesRegex("K-7-[0-9A-F]{20}"));
    // Without a number, or with one that a Patient ID cannot hold, the digest alone.
    for (std::size_t person = 2; person < first_ids.size(); ++person)
        EXPECT_THAT(first_ids[person], MatchesRegex("[0-9A-F]{20}")) << persons[person].second;
    EXPECT_EQ(std::set(first_ids.begin(), first_ids.end()).size(), first_ids.size());
}

} // namespace
} // namespace tavrinox
