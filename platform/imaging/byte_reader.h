#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <string>

#include "platform/os/blob.h"

namespace tavrinox::imaging {

// Reads fields from untrusted bytes, with read-ahead. Going past the end throws ImageError before anything is
// allocated. Not thread-safe.
class ByteReader {
public:
    ByteReader(os::Blob source, std::endian order);

    void set_order(std::endian order) { order_ = order; }
    std::endian order() const { return order_; }

    const os::Blob& source() const { return source_; }
    std::uint64_t position() const { return position_; }
    std::uint64_t remaining() const { return source_.size() - position_; }

    void seek(std::uint64_t position);
    void skip(std::uint64_t count);

    void read(std::span<char> target);
    std::string bytes(std::uint64_t count);

    // An unsigned number of `size` bytes, at most 8.
    std::uint64_t number(std::size_t size);
    std::uint8_t u8() { return static_cast<std::uint8_t>(number(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(number(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }

private:
    void require(std::uint64_t count) const;

    os::Blob source_;
    std::endian order_;
    std::uint64_t position_ = 0;
    std::string window_;
    std::uint64_t window_start_ = 0;
};

} // namespace tavrinox::imaging
