/*
 * Checks how references to archive data are bound to the settings they were made under. bind()
 * puts a tag for each known entry before a text, and open() gives the text back or throws
 * StaleReferenceError when a tag no longer fits. Most tests therefore build ArchiveTags twice,
 * bind with the first and open with the second. Where the entries are praxis and filiale, changing
 * one shows that the texts of the other stay valid.
 */
#include "services/data_sources/registry/archive_binding.h"

#include <gmock/gmock.h>

#include "platform/errors.h"

namespace tavrinox {
namespace {

Json orvanis_settings()
{
    return {{"TYPE", "orvanis"},
            {"LABEL", "Orvanis"},
            {"ENABLED", true},
            {"WRITE_ENABLED", true},
            {"WRITE_PRIORITY", 100},
            {"TIMEOUT", 10},
            {"BASE_PATH", R"(\\server\PDATA)"},
            {"IMPORT_PATH", R"(\\server\Import)"},
            {"DATABASE", {{"SERVER", "db1"}, {"DATABASE", "Orvanis"}, {"UID", "viewer"}, {"PWD", "geheim"}}}};
}

// The entry filiale keeps the same settings throughout, so a difference between two results comes
// from praxis.
ArchiveTags tags_with(const Json& settings)
{
    return ArchiveTags({make_source_entry("praxis", settings), make_source_entry("filiale", orvanis_settings())});
}

// One altered set of settings for praxis, and whether texts bound before the change must go stale.
// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
struct Change {
    const char* name;
    Json settings;
    bool reads_other_data;
};

class ArchiveBinding : public testing::TestWithParam<Change> { };

// Asks in two ways that must agree: differ_from compares the two sets of tags, and is_current
// judges one id that was bound before the change.
TEST_P(ArchiveBinding, OnlyWhatDecidesTheDataReadChangesTheTag)
{
    const ArchiveTags before = tags_with(orvanis_settings());
    const ArchiveTags after = tags_with(GetParam().settings);
    const std::string id = before.bind("praxis:1", {"praxis"});
    EXPECT_EQ(after.differ_from(before), GetParam().reads_other_data);
    EXPECT_EQ(!after.is_current(id), GetParam().reads_other_data);
}

Json changed(const std::string& key, const Json& value)
{
    Json settings = orvanis_settings();
    settings[key] = value;
    return settings;
}

Json database_changed(const std::string& key, const Json& value)
{
    Json settings = orvanis_settings();
    settings["DATABASE"][key] = value;
    return settings;
}

// The same settings with the top-level keys inserted in the reverse of the order in which items()
// gives them. The block under DATABASE is copied as it is.
Json reordered()
{
    const Json original = orvanis_settings();
    std::vector<std::string> keys;
    for (const auto& [key, value] : original.items())
        keys.insert(keys.begin(), key);
    Json settings = Json::object();
    for (const std::string& key : keys)
        settings[key] = original[key];
    return settings;
}

// Names, rights, timeouts and the password leave the tag alone. The type, the two folders, the
// server and the database change it, since another value there can mean other data under the same
// id.
INSTANTIATE_TEST_SUITE_P(Settings, ArchiveBinding,
                         testing::Values(Change{"label", changed("LABEL", "Praxis Nord"), false},
                                         Change{"write_priority", changed("WRITE_PRIORITY", 5), false},
                                         Change{"write_enabled", changed("WRITE_ENABLED", false), false},
                                         Change{"timeout", changed("TIMEOUT", 90), false},
                                         Change{"password", database_changed("PWD", "anders"), false},
                                         Change{"order_of_settings", reordered(), false},
                                         Change{"folder", changed("BASE_PATH", R"(\\server\PDATA2)"), true},
                                         Change{"import_folder", changed("IMPORT_PATH", R"(\\other\Import)"), true},
                                         Change{"database", database_changed("DATABASE", "Orvanis2"), true},
                                         Change{"server", database_changed("SERVER", "db2"), true},
                                         Change{"type", changed("TYPE", "dbswin"), true}),
                         [](const auto& change) { return std::string(change.param.name); });

TEST(ArchiveTags, ABoundTextOpensOnlyWhileEachOfItsArchivesReadsAsItDid)
{
    const ArchiveTags before = tags_with(orvanis_settings());
    const std::string merged = before.bind("registry:abc", {"praxis", "filiale"});
    const std::string reference = before.bind(R"(filiale::P_1\a.tif)", {"filiale"});
    // One tag of twelve hex digits for each of the two archives, joined by a dot, then a bar and
    // the unchanged text.
    EXPECT_THAT(merged, testing::MatchesRegex("[0-9a-f]{12}\\.[0-9a-f]{12}\\|registry:abc"));
    EXPECT_EQ(before.open(merged), "registry:abc");
    EXPECT_EQ(before.open(reference), R"(filiale::P_1\a.tif)");

    // Only praxis moves. The merged text carries its tag and goes stale, while the reference
    // carries the tag of filiale alone and still opens.
    const ArchiveTags repointed = tags_with(changed("BASE_PATH", R"(\\server\Anderswo)"));
    EXPECT_THROW(repointed.open(merged), StaleReferenceError);
    EXPECT_EQ(repointed.open(reference), R"(filiale::P_1\a.tif)");
    // Once the archive reads its first data again, so do the texts of then.
    EXPECT_EQ(tags_with(orvanis_settings()).open(merged), "registry:abc");
    // An entry that is gone leaves its texts nothing to open.
    EXPECT_THROW(ArchiveTags({make_source_entry("praxis", orvanis_settings())}).open(reference), StaleReferenceError);
}

TEST(ArchiveTags, ATagVouchesOnlyForTheTextsOfItsOwnEntry)
{
    // This reference begins with no entry key, so the function passed below has to say which entry
    // it belongs to.
    const std::string dbswin_reference = R"(DBSWIN::XTF::XrayImg\A.XTF)";
    const ArchiveTags tags(
        {make_source_entry("praxis", orvanis_settings()), make_source_entry("filiale", orvanis_settings())},
        [&](const std::string& text) { return text == dbswin_reference ? "praxis" : ""; });
    EXPECT_EQ(tags.key_named_by(dbswin_reference), "praxis");
    EXPECT_EQ(tags.key_named_by("filiale:7"), "filiale");
    EXPECT_EQ(tags.key_named_by("registry:abc"), "");
    EXPECT_EQ(tags.open(tags.bind(dbswin_reference, {"praxis"})), dbswin_reference);

    // The first twelve characters are the tag, which is then put by hand before texts that belong
    // to praxis. Both entries have equal settings, so the refusal cannot come from a difference
    // between those.
    const std::string tag_of_branch = tags.bind("x", {"filiale"}).substr(0, 12);
    for (const std::string& text : std::vector<std::string>{"praxis:1", R"(praxis::P_1\a.tif)", dbswin_reference})
        EXPECT_THROW(tags.open(tag_of_branch + "|" + text), StaleReferenceError) << text;
    // A text that names no entry is vouched for by current tags.
    EXPECT_EQ(tags.open(tag_of_branch + "|registry:abc"), "registry:abc");
}

// The third argument gives the place an entry leads to. The settings are the same on both sides,
// so the file's path alone makes the id stale.
TEST(ArchiveTags, WhereTheSettingsLeadIsPartOfTheTag)
{
    const std::vector<SourceEntry> entries = {make_source_entry("praxis", orvanis_settings()),
                                              make_source_entry("filiale", orvanis_settings())};
    const ArchiveTags before(entries, {}, {{"praxis", "/a/DUERRDBSWIN.FDB"}});
    const ArchiveTags after(entries, {}, {{"praxis", "/b/DUERRDBSWIN.FDB"}});
    const std::string id = before.bind("praxis:1", {"praxis"});
    EXPECT_TRUE(after.differ_from(before));
    EXPECT_THROW(after.open(id), StaleReferenceError);
    // No place is given for filiale on either side, so it does not count as moved.
    EXPECT_EQ(after.moved_since(before), std::vector<std::string>{"praxis"});
    EXPECT_EQ(after.location_of("praxis"), "/b/DUERRDBSWIN.FDB");
    // Settings that say it all give the tags that they gave before places were known.
    EXPECT_FALSE(ArchiveTags(entries, {}, {{"praxis", ""}}).differ_from(ArchiveTags(entries)));
}

TEST(ArchiveTags, TextsWithoutTagsAreTakenAsTheyStand)
{
    const ArchiveTags tags = tags_with(orvanis_settings());
    // None of these has the full form of tags and a bar: abc is too short for a tag, |x has none
    // before the bar, and the last one has no bar.
    for (const std::string text : {"praxis:1", R"(praxis::P_1\a.tif)", "", "abc|praxis:1", "|x", "0123456789ab."})
        EXPECT_EQ(tags.open(text), text);
    // A key without an entry adds no tag, and an empty text stays empty even for a known entry.
    EXPECT_EQ(tags.bind("praxis:1", {"unbekannt"}), "praxis:1");
    EXPECT_EQ(tags.bind("", {"praxis"}), "");
}

} // namespace
} // namespace tavrinox
