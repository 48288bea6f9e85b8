/*
 * Shortens the name first, because pthread_setname_np() rejects one that is too long instead of
 * cutting it.
 */
#include "platform/threads/thread_name.h"

#include <string>

#include <pthread.h>

namespace tavrinox {

void name_this_thread(std::string_view name)
{
    constexpr std::size_t kept_bytes = 15;
    const std::string shortened(name.substr(0, kept_bytes));
    pthread_setname_np(pthread_self(), shortened.c_str());
}

} // namespace tavrinox
