// Binds the ids and image references that the registry hands out to the state of the archives they come from.
//
// A re-pointed archive can hold other people under the same numbers and paths, so an id or a reference names a
// person or an image only together with the data that its archive read when it was handed out. Each enabled entry
// has a tag, a digest of its key, its type, every setting that decides which data it reads and where those settings
// lead (the database that an archive's own configuration file names); settings that leave the data alone (label,
// write priority, timeouts, passwords, caches, the form of images sent) are no part of it, nor is the order of the
// entries. The tag needs no memory: the same data gives the same tag on every machine and after every restart.
//
// A bound text is "<tag>[.<tag>...]|<text>", with the tags of every archive that the text draws on. "|" occurs in no
// Windows path and in no id that an archive gives. A bound text opens only with the tag of the entry that its text
// names among its tags, so that a tag cannot vouch for another archive's text. A text without tags is taken as it
// stands.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "services/data_sources/registry/source_entries.h"

namespace tavrinox {

// The tag of an entry as it reads its data; `location` is where its settings lead, empty where they say it all.
std::string archive_tag(const SourceEntry& entry, std::string_view location = {});

// The tags of the enabled entries at one moment. Immutable.
class ArchiveTags {
public:
    // The key of the entry that claims a text whose prefix names no entry (an archive's own form of reference);
    // empty when none or several do.
    using Claimant = std::function<std::string(const std::string& text)>;
    // Keys and the places where their entries' settings lead.
    using Locations = std::vector<std::pair<std::string, std::string>>;

    ArchiveTags() = default;
    explicit ArchiveTags(const std::vector<SourceEntry>& entries, Claimant claimant = {}, Locations locations = {});

    // Whether some entry reads other data than under `earlier`: changed, added or removed.
    bool differ_from(const ArchiveTags& earlier) const;

    // `text` bound to the archives of these keys; unchanged when none of them is configured.
    std::string bind(const std::string& text, const std::vector<std::string>& keys) const;
    // The key of the entry that an id "<key>:<local id>", a reference "<key>::<path>" or a reference that one entry
    // claims names; empty for any other text.
    std::string key_named_by(const std::string& text) const;
    // Where the entry of `key` read its data when these tags were made; empty where its settings say it all.
    std::string location_of(const std::string& key) const;
    // The keys of the entries in both whose settings now lead elsewhere.
    std::vector<std::string> moved_since(const ArchiveTags& earlier) const;
    // The text that `bound` wraps, or `bound` itself when it bears no tags. Throws StaleReferenceError when one of
    // its tags belongs to no entry as it is now, or when the entry that the text names is not among them.
    std::string open(const std::string& bound) const;
    // The same, but false instead of the error.
    bool is_current(const std::string& bound) const;
    // The keys of the entries whose current tags `bound` bears.
    std::vector<std::string> keys_of(const std::string& bound) const;

private:
    std::vector<std::pair<std::string, std::string>> tags_; // key, tag
    Claimant claimant_;
    Locations locations_;
};

// The text that `bound` wraps, whether or not its tags are current; `bound` itself when it bears none. Only for
// comparing texts: what it gives is never to be opened in place of `bound`.
std::string unbound_text(std::string_view bound);

// The source key of an image reference "<key>::<path>" or an id "<key>:<local id>"; empty for any other text.
std::string source_key_of(std::string_view text, std::string_view separator);

} // namespace tavrinox
