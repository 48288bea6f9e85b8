// The few kinds of error that the program tells apart. Routes map them to HTTP statuses.
#pragma once

#include <stdexcept>
#include <utility>

namespace tavrinox {

// Any failure without a kind of its own, and the base of the others.
class RuntimeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class NotFoundError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Nothing is given because what was asked for now stands for several things. The text, which is shown, says what
// to do instead.
class AmbiguousError : public NotFoundError {
public:
    using NotFoundError::NotFoundError;
};

// Access is denied, as to a path outside an archive.
class PermissionError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// The operation is not offered by this source or on this system.
class NotImplementedError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// The input is malformed or out of range.
class ValueError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Data that an archive, a file or a peer gave us is malformed: a failure on the server's side, not the request's.
class DataError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Calls `read`, which reads data that an archive, a file or a peer gave us, and turns a ValueError of the parsers
// that it uses, which are shared with the reading of requests, into a DataError with the same text.
template <class Read>
decltype(auto) reading_data(Read&& read)
{
    try {
        return std::forward<Read>(read)();
    } catch (const ValueError& error) {
        throw DataError(error.what());
    }
}

// The work would need more of a shared resource, such as memory, than is free now; it may succeed later.
class BusyError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Something tried to write to an archive's database.
class RuntimeErrorReadOnly : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

} // namespace tavrinox
