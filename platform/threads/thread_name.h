#pragma once

#include <string_view>

namespace tavrinox {

// Names the calling thread for debuggers, crash dumps and the process listing, so that a thread can be told by
// what it does. Linux keeps the first 15 bytes of the name. A failure is ignored: the name only helps.
void name_this_thread(std::string_view name);

} // namespace tavrinox
