/*
 * Turns each configured entry into a twelve-character tag, puts such tags in front of ids and
 * references, and checks them when a text comes back. bind() writes the prefix, and tags_of() is
 * the one parser of it, shared by open(), keys_of() and unbound_text(). The tags are built and
 * sorted once in the constructor and only read afterwards, so changed settings need a new object,
 * which differ_from() and moved_since() compare with the earlier one.
 */
#include "services/data_sources/registry/archive_binding.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/crypto/digest.h"
#include "platform/errors.h"
#include "platform/text/strings.h"
#include "services/data_sources/source/settings.h"

namespace tavrinox {
namespace {

constexpr char separator = '|';
// is_tag() demands exactly this length. With another value, texts bound before would no longer
// parse and would be taken whole, as texts without tags.
constexpr std::size_t tag_length = 12;

// Settings that change how an archive is shown, written to or waited for, but not which data it reads.
constexpr std::array<std::string_view, 15> presentation_settings = {"LABEL",
                                                                    "ENABLED",
                                                                    "WRITE_ENABLED",
                                                                    "WRITE_PRIORITY",
                                                                    "TIMEOUT",
                                                                    "STATUS_CACHE_TTL",
                                                                    "PATIENT_LIST_CACHE_TTL",
                                                                    "PATIENT_DETAILS_CACHE_TTL",
                                                                    "METADATA_CACHE_TTL",
                                                                    "EMBEDDED_COPY_INTERVAL",
                                                                    "ASYNC_INITIALIZE",
                                                                    "IMAGE_FORMAT",
                                                                    "JPEG_QUALITY",
                                                                    "MAX_WIDTH",
                                                                    "MAX_HEIGHT"};

bool is_presentation_setting(std::string_view key)
{
    const std::string upper = text::ascii_upper(key);
    return is_secret_setting(upper) || std::ranges::find(presentation_settings, upper) != presentation_settings.end();
}

// Sorted by name, so that the order in which a form sends the settings does not count.
Json data_settings(const Json& settings)
{
    // Ends the recursion. An array is kept whole, so the order of its elements counts.
    if (!settings.is_object())
        return settings;
    std::vector<std::string> names;
    for (const auto& [key, value] : settings.items()) {
        if (!is_presentation_setting(key))
            names.push_back(key);
    }
    std::ranges::sort(names);
    Json kept = Json::object();
    // Nested sections pass the same filter: a TIMEOUT inside a DATABASE section is dropped just as
    // one at the top is.
    for (const std::string& name : names)
        kept[name] = data_settings(settings[name]);
    return kept;
}

bool is_tag(std::string_view text)
{
    return text.size() == tag_length
        && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The tags of a bound text; empty when it bears none.
std::vector<std::string_view> tags_of(std::string_view bound, std::string_view& rest)
{
    // Set first, so that each early return below leaves the whole text as the rest. The rest and
    // the tags are views into `bound`, which must outlive them.
    rest = bound;
    const auto end = bound.find(separator);
    if (end == std::string_view::npos)
        return {};
    std::vector<std::string_view> tags;
    // One malformed part discards all the tags: "0123456789ab.x|7" passes with its first part and
    // fails at "x", so it counts as unbound and keeps its "|". Only the first "|" separates.
    for (std::string_view part = bound.substr(0, end);;) {
        const auto dot = part.find('.');
        if (!is_tag(part.substr(0, dot)))
            return {};
        tags.push_back(part.substr(0, dot));
        if (dot == std::string_view::npos)
            break;
        part.remove_prefix(dot + 1);
    }
    rest = bound.substr(end + 1);
    return tags;
}

} // namespace

std::string archive_tag(const SourceEntry& entry, std::string_view location)
{
    // Names and structure here are part of the digest: renaming a field or adding one
    // unconditionally changes every tag, and texts already handed out become stale.
    Json described = {{"key", entry.key}, {"type", entry.type}, {"settings", data_settings(entry.settings)}};
    // Absent where the settings say it all, so that such tags stay as they were handed out before.
    if (!location.empty())
        described["location"] = location;
    return crypto::sha256_hex(text::dump_json(described)).substr(0, tag_length);
}

ArchiveTags::ArchiveTags(const std::vector<SourceEntry>& entries, Claimant claimant, Locations locations)
    : claimant_(std::move(claimant))
    , locations_(std::move(locations))
{
    for (const SourceEntry& entry : entries)
        tags_.emplace_back(entry.key, archive_tag(entry, location_of(entry.key)));
    // differ_from() compares the lists element by element, so without the sorting a mere
    // reordering of the entries would look like a change.
    std::ranges::sort(tags_);
}

std::string ArchiveTags::location_of(const std::string& key) const
{
    const auto found = std::ranges::find(locations_, key, &std::pair<std::string, std::string>::first);
    return found == locations_.end() ? std::string() : found->second;
}

std::vector<std::string> ArchiveTags::moved_since(const ArchiveTags& earlier) const
{
    std::vector<std::string> moved;
    for (const auto& [key, location] : locations_) {
        const auto before = std::ranges::find(earlier.locations_, key, &std::pair<std::string, std::string>::first);
        // Compares places and not tags, so an entry whose other settings changed is not listed.
        if (before != earlier.locations_.end() && before->second != location)
            moved.push_back(key);
    }
    return moved;
}

std::string ArchiveTags::key_named_by(const std::string& text) const
{
    // The first colon decides, so "<key>:7" and "<key>::a/b" give the same key. The prefix must
    // match a key exactly, including its case; otherwise the whole text goes to the claimant.
    if (const auto colon = text.find(':'); colon != std::string::npos) {
        const std::string_view prefix = std::string_view(text).substr(0, colon);
        if (std::ranges::find(tags_, prefix, &std::pair<std::string, std::string>::first) != tags_.end())
            return std::string(prefix);
    }
    return claimant_ ? claimant_(text) : std::string();
}

bool ArchiveTags::differ_from(const ArchiveTags& earlier) const
{
    return tags_ != earlier.tags_;
}

std::string ArchiveTags::bind(const std::string& text, const std::vector<std::string>& keys) const
{
    std::string tags;
    for (const std::string& key : keys) {
        const auto found = std::ranges::find(tags_, key, &std::pair<std::string, std::string>::first);
        // Unknown keys are skipped. For keys a and b, "a:7" becomes "<tag of a>.<tag of b>|a:7",
        // with the tags in the order of `keys`.
        if (found == tags_.end())
            continue;
        if (!tags.empty())
            tags += '.';
        tags += found->second;
    }
    if (tags.empty() || text.empty())
        return text;
    return tags + separator + text;
}

std::string ArchiveTags::open(const std::string& bound) const
{
    std::string_view rest;
    const std::vector<std::string_view> tags = tags_of(bound, rest);
    const auto stale = [&] {
        return StaleReferenceError("Die Archiveinstellungen wurden seit der Ausgabe von '" + bound + "' geändert");
    };
    // One outdated tag is enough to refuse: a text drawn from two archives goes stale when either
    // of them changes.
    for (const std::string_view tag : tags) {
        if (std::ranges::find(tags_, tag, &std::pair<std::string, std::string>::second) == tags_.end())
            throw stale();
    }
    std::string text(rest);
    // Must come before the check below, which would otherwise refuse every unbound text that names
    // an entry.
    if (tags.empty())
        return text;
    const std::string named = key_named_by(text);
    // Current tags do not suffice: "a:7" bound only with the tag of b is refused here. A text that
    // names no entry passes on its tags alone.
    if (const auto entry = std::ranges::find(tags_, named, &std::pair<std::string, std::string>::first);
        entry != tags_.end() && std::ranges::find(tags, std::string_view(entry->second)) == tags.end())
        throw stale();
    return text;
}

bool ArchiveTags::is_current(const std::string& bound) const
{
    // Only staleness becomes false; any other exception, such as one from the claimant, reaches
    // the caller.
    try {
        open(bound);
        return true;
    } catch (const StaleReferenceError&) {
        return false;
    }
}

std::vector<std::string> ArchiveTags::keys_of(const std::string& bound) const
{
    std::vector<std::string> keys;
    std::string_view rest;
    // Outdated tags are skipped, not reported, so the result can be shorter than the list of tags,
    // or empty.
    for (const std::string_view tag : tags_of(bound, rest)) {
        const auto found = std::ranges::find(tags_, tag, &std::pair<std::string, std::string>::second);
        if (found != tags_.end())
            keys.push_back(found->first);
    }
    return keys;
}

std::string unbound_text(std::string_view bound)
{
    std::string_view rest;
    tags_of(bound, rest);
    return std::string(rest);
}

std::string source_key_of(std::string_view text, std::string_view separator_text)
{
    // Unlike key_named_by(), this lowers the case and does not check that the entry exists:
    // "Orv:12" with ":" gives "orv", and with "::" an empty string.
    const auto position = text.find(separator_text);
    return position == std::string_view::npos ? std::string() : text::lower(text.substr(0, position));
}

} // namespace tavrinox
