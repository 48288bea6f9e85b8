#pragma once

#include <string>
#include <utility>

#include "services/data_sources/source/base.h"

namespace tavrinox {

// A source that has nothing of its own and does what every source does by default: for the tests of what goes on
// around sources, which need one to hand over.
class PlainSource : public BaseDataSource {
public:
    explicit PlainSource(std::string key = "praxis")
        : BaseDataSource("orvanis", "Orvanis", Json::object(), std::move(key))
    {
    }
};

} // namespace tavrinox
