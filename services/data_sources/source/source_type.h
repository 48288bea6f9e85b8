#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/text/json.h"

namespace tavrinox {

class BaseDataSource;

// A kind of archive, as named by the TYPE of a DATA_SOURCES entry.
struct SourceType {
    std::string name;
    std::function<std::shared_ptr<BaseDataSource>(Json config, std::string key)> create;
};

// In the order in which the settings page offers them.
using SourceTypes = std::vector<SourceType>;

// The type whose sources are built as Source(config, key).
template <typename Source>
SourceType source_type(std::string name)
{
    return {std::move(name),
            [](Json config, std::string key) { return std::make_shared<Source>(std::move(config), std::move(key)); }};
}

} // namespace tavrinox
