/*
 * Finds the source that an identifier belongs to. Prefixed ids and paths go through split(), which
 * looks the key up among the loaded sources with find(). A path without a known prefix is offered
 * to loaded and absent sources alike by claimants_of_path(), and find_source_for_path() accepts
 * the result when a single usable claimant remains. Copies of a set share the two lists, which no
 * method changes.
 */
#include "services/data_sources/registry/source_set.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "platform/text/strings.h"

namespace tavrinox {

SourceSet::SourceSet(std::vector<SourcePtr> sources, std::vector<SourcePtr> absent)
    : sources_(std::make_shared<std::vector<SourcePtr>>(std::move(sources)))
    , absent_(std::make_shared<std::vector<SourcePtr>>(std::move(absent)))
{
}

SourcePtr SourceSet::find(std::string_view key) const
{
    // A linear scan in configuration order, so the first of two sources with equal keys would
    // answer.
    const auto found = std::ranges::find(*sources_, key, &BaseDataSource::key);
    return found == end() ? nullptr : *found;
}

std::vector<SourcePtr> SourceSet::available_sources() const
{
    std::vector<SourcePtr> available;
    std::ranges::copy_if(*sources_, std::back_inserter(available), &BaseDataSource::is_available);
    return available;
}

SourcePtr SourceSet::sole_source() const
{
    return sources_->size() == 1 && absent_->empty() ? sources_->front() : nullptr;
}

// Cuts at the first separator: with "::", "a::b::c" gives the key "a" and the local part "b::c". A
// prefix that is no loaded key gives nullopt, just as a missing separator does.
std::optional<Routed> SourceSet::split(std::string_view text, std::string_view separator) const
{
    const auto position = text.find(separator);
    if (position == std::string_view::npos)
        return std::nullopt;
    SourcePtr source = find(text.substr(0, position));
    if (!source)
        return std::nullopt;
    return Routed{std::move(source), std::string{text.substr(position + separator.size())}};
}

std::optional<Routed> SourceSet::split_global_id(std::string_view id) const
{
    return split(id, ":");
}

std::optional<Routed> SourceSet::split_source_prefixed_path(std::string_view path) const
{
    return split(path, "::");
}

std::vector<Routed> SourceSet::claimants_of_path(const std::string& path) const
{
    // An unknown prefix, such as the key of an absent source, is not cut off: the sources below
    // are asked about the whole path.
    if (auto routed = split_source_prefixed_path(path))
        return {std::move(*routed)};
    // While an archive is down or starting again, another of its type would otherwise answer for its images.
    std::vector<Routed> claimants;
    for (const auto* list : {sources_.get(), absent_.get()}) {
        for (const SourcePtr& source : *list) {
            if (source->can_handle_path(path))
                claimants.push_back({source, path});
        }
    }
    return claimants;
}

std::optional<Routed> SourceSet::find_source_for_path(const std::string& path) const
{
    // Returned before the availability check below, so a source named by prefix is found even
    // while it is unavailable.
    if (auto routed = split_source_prefixed_path(path))
        return routed;
    std::vector<Routed> claimants = claimants_of_path(path);
    if (claimants.size() == 1) {
        // A claimant does not tell which list it came from, so the pointer is looked up among the
        // loaded ones.
        const bool is_loaded = std::ranges::find(*sources_, claimants.front().source) != sources_->end();
        if (!is_loaded || !claimants.front().source->is_available())
            return std::nullopt;
        return std::move(claimants.front());
    }
    if (!claimants.empty()) {
        std::vector<std::string> keys;
        for (const Routed& claimant : claimants)
            keys.push_back(claimant.source->key());
        logging::warning("Bildreferenz ohne Datenquelle passt zu mehreren Datenquellen ({}): {}",
                         text::join(keys, ", "), path);
    }
    return std::nullopt;
}

Routed SourceSet::resolve_source_for_path(const std::string& path) const
{
    auto routed = find_source_for_path(path);
    if (!routed)
        throw NotFoundError(path);
    return std::move(*routed);
}

} // namespace tavrinox
