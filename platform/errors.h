// The few kinds of error that the program tells apart. Routes map them to HTTP statuses.
#pragma once

#include <stdexcept>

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
