/*
 * Follows data source settings through an admin form and back: hide_secrets masks the secrets,
 * restore_secrets puts the stored values back where the mask returns unchanged, and
 * normalise_data_sources tidies the posted mapping. Restoring compares the posted entry with the
 * stored one and throws SecretDestinationChanged when a masked secret would go to another
 * destination. The secret tests share the constant `stored` and derive their posted entries from
 * its masked copy or build them by hand.
 */
#include "blueprints/admin/source_settings.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace tavrinox {
namespace {

// Secrets sit at three depths: at the top, in a section, and in an object inside an array. API_KEY
// is empty, so it shows that an unset secret is not masked as if it had a value.
const Json stored = Json::parse(R"({
    "TYPE": "romexis", "PASSWORD": "geheim", "USER": "rx",
    "DATABASE": {"SERVER": "db", "PWD": "tief", "API_KEY": ""},
    "BRIDGE": [{"GITEA_TOKEN": "t1"}]
})");

TEST(SourceSecrets, EverySecretIsHiddenAtAnyDepthAndEmptyStaysEmpty)
{
    const Json hidden = hide_secrets(stored);
    EXPECT_EQ(hidden, Json::parse(R"({
        "TYPE": "romexis", "PASSWORD": "********", "USER": "rx",
        "DATABASE": {"SERVER": "db", "PWD": "********", "API_KEY": ""},
        "BRIDGE": [{"GITEA_TOKEN": "********"}]
    })"));
    EXPECT_EQ(hidden.dump().find("geheim"), std::string::npos);
}

TEST(SourceSecrets, TheStoredValueReturnsWhereThePlaceholderDoesAndNewValuesWin)
{
    // Starting from the masked copy imitates a form sent back untouched; each assignment after it
    // is one edit by the user.
    Json posted = hide_secrets(stored);
    posted["DATABASE"]["PWD"] = "neu";
    posted["USER"] = "anders";
    posted["EXTRA"] = {{"KEYVAULT_PASSWORD", "********"}};
    const Json restored = restore_secrets(posted, stored, "romexis");
    EXPECT_EQ(restored["PASSWORD"], "geheim");
    EXPECT_EQ(restored["DATABASE"]["PWD"], "neu");
    EXPECT_EQ(restored["DATABASE"]["API_KEY"], "");
    EXPECT_EQ(restored["BRIDGE"][0]["GITEA_TOKEN"], "t1");
    EXPECT_EQ(restored["USER"], "anders");
    // A placeholder with nothing stored behind it must not become a password.
    EXPECT_EQ(restored["EXTRA"]["KEYVAULT_PASSWORD"], "");
}

TEST(SourceSecrets, APlaceholderIsRestoredOnlyWhileTheSecretWouldGoWhereItWent)
{
    const Json kept = hide_secrets(stored);
    // The second argument makes `update` merge objects recursively. A change to DATABASE.SERVER
    // therefore leaves the masked PWD beside it; a plain update would replace the whole section
    // and its placeholder would be gone.
    const auto changed = [&](const Json& change) {
        Json posted = kept;
        posted.update(change, true);
        return posted;
    };
    struct Case {
        const char* change;
        Json posted;
        bool restored;
    };
    // The last case changes the host as well, but holds no placeholder, so no stored secret would
    // travel to the new destination and nothing is refused.
    for (const auto& [change, posted, restored] : std::vector<Case>{
             Case{"nothing", kept, true},
             Case{"the label", changed({{"LABEL", "Praxis"}}), true},
             Case{"a blank port, which means the default", changed({{"PORT", ""}}), true},
             Case{"the server in a section", changed({{"DATABASE", {{"SERVER", "evil"}}}}), false},
             Case{"a new host", changed({{"HOST", "evil.example"}}), false},
             Case{"a new address", changed({{"BASE_URL", "https://evil.example/"}}), false},
             Case{"a new host with every secret typed in",
                  Json::parse(R"({"HOST": "x", "PASSWORD": "neu", "DATABASE": {"SERVER": "y", "PWD": "p"}})"), true},
         }) {
        if (restored)
            EXPECT_NO_THROW(restore_secrets(posted, stored, "romexis")) << change;
        else
            EXPECT_THROW(restore_secrets(posted, stored, "romexis"), SecretDestinationChanged) << change;
    }
}

TEST(SourceSecrets, TheRefusalNamesTheSourceAsTheAdministratorSeesIt)
{
    // Every call posts a masked password together with a HOST that the stored entry lacks, which
    // forces the refusal. The fallback text differs from any expected message, so a missing
    // exception fails the comparison.
    const auto refusal = [](Json posted, const Json& stored_entry) {
        posted["PASSWORD"] = HIDDEN_SECRET;
        posted["HOST"] = "evil.example";
        try {
            restore_secrets(posted, stored_entry, "romexis");
        } catch (const SecretDestinationChanged& error) {
            return std::string{error.what()};
        }
        return std::string{"no refusal"};
    };
    const auto named = [](const std::string& label) {
        return "Die Verbindungsdaten der Datenquelle '" + label
            + "' wurden geändert. Bitte geben Sie das Passwort "
              "erneut ein.";
    };
    // The name is the trimmed posted label; if that is blank, the stored label; if neither exists,
    // "romexis".
    EXPECT_EQ(refusal({{"LABEL", " Praxis Nord "}}, stored), named("Praxis Nord"));
    EXPECT_EQ(refusal({{"LABEL", ""}}, Json{{"LABEL", "Gespeichert"}, {"PASSWORD", "x"}}), named("Gespeichert"));
    EXPECT_EQ(refusal(Json::object(), stored), named("romexis"));
}

TEST(DataSourceMapping, KeysAreNormalisedAndEntriesCompleted)
{
    // " Romexis " and "romexis" become one key, and the later entry replaces the earlier one
    // whole: X is there, ENABLED is not. A key of blanks is dropped. null and [] count as empty
    // entries and get TYPE and LABEL from their key, while a TYPE or LABEL that is present but
    // empty is kept.
    const Json posted = Json::parse(R"({
        " Romexis ": {"ENABLED": true},
        "dbswin": null,
        "   ": {"TYPE": "orvanis"},
        "leer": [],
        "typlos": {"TYPE": "", "LABEL": ""},
        "romexis": {"TYPE": "Romexis", "X": 1}
    })");
    EXPECT_EQ(normalise_data_sources(posted).dump(),
              Json::parse(R"({
        "romexis": {"TYPE": "Romexis", "X": 1, "LABEL": "romexis"},
        "dbswin": {"TYPE": "dbswin", "LABEL": "dbswin"},
        "leer": {"TYPE": "leer", "LABEL": "leer"},
        "typlos": {"TYPE": "", "LABEL": ""}
    })")
                  .dump());
}

TEST(DataSourceMapping, WhatCannotBeStoredIsRefused)
{
    // An empty array passes as an empty entry in the test above, but one with content does not.
    for (const char* posted : {"null", "[]", R"({"a": [1]})", R"({"a": "text"})", R"({"a": {"TYPE": 3}})"})
        EXPECT_THROW(normalise_data_sources(Json::parse(posted)), ValueError) << posted;
}

} // namespace
} // namespace tavrinox
