#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/data_sources/source/base.h"

namespace tavrinox {

using SourcePtr = std::shared_ptr<BaseDataSource>;

// A source together with the id or path by which it knows something.
struct Routed {
    SourcePtr source;
    std::string local;
};

// The loaded sources in configuration order, and the rules by which an identifier finds its source.
// Immutable: a reload makes a new set, and whoever holds the old one keeps its sources alive.
class SourceSet {
public:
    SourceSet() = default;
    // `absent` stand for the enabled entries that have no loaded source at the moment, because it failed
    // to load or is being rebuilt. They are never asked for anything but whether they claim a path.
    explicit SourceSet(std::vector<SourcePtr> sources, std::vector<SourcePtr> absent = {});

    auto begin() const { return sources_->begin(); }
    auto end() const { return sources_->end(); }

    // Null when no source has exactly this key.
    SourcePtr find(std::string_view key) const;
    std::vector<SourcePtr> available_sources() const;

    // The loaded source when it is the only enabled entry, else null.
    SourcePtr sole_source() const;
    // Whether an enabled entry has no loaded source now, so that nobody can ask its archive.
    bool has_absent_entries() const { return !absent_->empty(); }

    // Split at the first ":" or "::" when the part before it is a key, whether or not that source
    // is available.
    std::optional<Routed> split_global_id(std::string_view id) const;
    std::optional<Routed> split_source_prefixed_path(std::string_view path) const;

    // The source that the prefix names, else every enabled one that claims the whole path, whether it is
    // available, loaded or not.
    std::vector<Routed> claimants_of_path(const std::string& path) const;
    // The source that the prefix names, else the one source that claims the whole path, when it is available.
    // A path that several claim could be any one's image, so it finds none, and a log line names the
    // claimants. One whose only claimant is away is not found either: no other archive stands in for it.
    std::optional<Routed> find_source_for_path(const std::string& path) const;
    // The same, but throws NotFoundError when there is none.
    Routed resolve_source_for_path(const std::string& path) const;

private:
    std::optional<Routed> split(std::string_view text, std::string_view separator) const;

    std::shared_ptr<const std::vector<SourcePtr>> sources_ = std::make_shared<std::vector<SourcePtr>>();
    std::shared_ptr<const std::vector<SourcePtr>> absent_ = std::make_shared<std::vector<SourcePtr>>();
};

} // namespace tavrinox
