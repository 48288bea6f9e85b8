#pragma once

#include "platform/os/file.h"

namespace tavrinox::os {

// A library loaded at run time. It is never unloaded, because such libraries start threads and register exit
// handlers of their own. Thread-safe.
class SharedLibrary {
public:
    // A bare file name is looked for where the system keeps its libraries. A library given with its folder finds
    // the libraries it needs in that folder. Throws RuntimeError.
    explicit SharedLibrary(const Path& path);

    // Throws RuntimeError when the library lacks the function.
    template <typename Function>
    Function* function(const char* name) const
    {
        return reinterpret_cast<Function*>(address_of(name));
    }

private:
    void* address_of(const char* name) const;

    void* handle_;
};

// Keeps every library that the process has loaded now in memory until the process ends, also one that the code that
// loaded it unloads. Never throws.
void keep_loaded_libraries();

} // namespace tavrinox::os
