#pragma once

#include "platform/errors.h"

namespace tavrinox::jinja {

// Counts one level for as long as it lives, so that a runaway template ends in an error and not in a stack overflow.
class Nesting {
public:
    explicit Nesting(int& depth)
        : depth_(depth)
    {
        if (depth_ >= max_depth)
            throw ValueError("nested too deeply");
        ++depth_;
    }
    ~Nesting() { --depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

private:
    static constexpr int max_depth = 100;

    int& depth_;
};

} // namespace tavrinox::jinja
