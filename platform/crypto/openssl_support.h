// Private to this folder: error handling and ownership for OpenSSL's C interface.
#pragma once

#include <memory>

namespace tavrinox::crypto {

// Throws RuntimeError with the library's reason.
[[noreturn]] void throw_last_error();

// Passes on a result that is positive or not null.
template <typename Result>
Result check(Result result)
{
    if constexpr (std::is_pointer_v<Result>) {
        if (!result)
            throw_last_error();
    } else if (result <= 0) {
        throw_last_error();
    }
    return result;
}

template <auto free_function>
struct Free {
    void operator()(auto* object) const { free_function(object); }
};

template <typename Object, auto free_function>
using Owned = std::unique_ptr<Object, Free<free_function>>;

inline unsigned char* as_bytes(char* data)
{
    return reinterpret_cast<unsigned char*>(data);
}

inline const unsigned char* as_bytes(const char* data)
{
    return reinterpret_cast<const unsigned char*>(data);
}

} // namespace tavrinox::crypto
