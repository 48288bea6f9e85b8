#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/data_sources/source/base.h"
#include "services/data_sources/source_types/source_types.h"
#include "tests/unit/support/members.h"

namespace tavrinox {
namespace {

// The form shows labels; a text that names a setting by its key tells the administrator nothing.
TEST(SettingsForms, ValidationOfAnEmptyEntryNamesFieldsByTheirLabels)
{
    for (const SourceType& type : all_source_types()) {
        const auto source = type.create(Json::object(), type.name);
        const ValidationResult result = source->validate_settings(Json::object());
        std::vector<std::string> texts = result.errors;
        texts.insert(texts.end(), result.warnings.begin(), result.warnings.end());
        EXPECT_FALSE(texts.empty()) << type.name;
        for (const std::string& key : members(source->get_settings_schema().fields, &SettingsField::key)) {
            const std::string last_part = key.substr(key.rfind('.') + 1);
            const std::regex named("(^|[^A-Za-z0-9_.])(" + key + "|" + last_part + ")([^A-Za-z0-9_]|$)");
            for (const std::string& text : texts)
                EXPECT_FALSE(std::regex_search(text, named)) << type.name << ": " << text;
        }
    }
}

// A new entry is made from the form alone, so the form holds every setting without which the source cannot start.
TEST(SettingsForms, TheBridgeSourceFormHoldsWhereItsProgramComesFrom)
{
    for (const SourceType& type : all_source_types()) {
        if (type.name != "romexis_rmi")
            continue;
        EXPECT_THAT(members(type.create(Json::object(), type.name)->get_settings_schema().fields, &SettingsField::key),
                    testing::IsSupersetOf({"KESTROVA_REPO_URL", "KESTROVA_SHA256", "GITEA_TOKEN"}));
        return;
    }
    FAIL() << "no bridge source type";
}

} // namespace
} // namespace tavrinox
