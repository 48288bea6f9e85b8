/*
 * Reads numbers and byte runs from a blob in a chosen byte order. Reads pass through `require`
 * before the position moves, and small ones are served from a buffered window.
 */
#include "platform/imaging/byte_reader.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/imaging/image.h"

namespace tavrinox::imaging {

namespace {

constexpr std::uint64_t window_size = 16384;

} // namespace

ByteReader::ByteReader(os::Blob source, std::endian order)
    : source_(std::move(source))
    , order_(order)
{
}

void ByteReader::require(std::uint64_t count) const
{
    if (count > remaining())
        throw ImageError("Die Bilddatei ist unvollständig oder beschädigt.");
}

void ByteReader::seek(std::uint64_t position)
{
    // Going back to 0 first lets `skip` check the target against the whole file, so seeking
    // backwards works too.
    position_ = 0;
    skip(position);
}

void ByteReader::skip(std::uint64_t count)
{
    require(count);
    position_ += count;
}

void ByteReader::read(std::span<char> target)
{
    require(target.size());
    // Large reads go straight to the source and leave the window as it is.
    if (target.size() >= window_size) {
        source_.read_at(position_, target);
    } else {
        if (position_ < window_start_ || position_ + target.size() > window_start_ + window_.size()) {
            window_start_ = position_;
            // The window starts at the current position and shrinks near the end of the file;
            // `require` has ensured that it still covers the target.
            window_.resize(std::min(window_size, remaining()));
            source_.read_at(position_, window_);
        }
        std::copy_n(window_.data() + (position_ - window_start_), target.size(), target.data());
    }
    position_ += target.size();
}

std::string ByteReader::bytes(std::uint64_t count)
{
    require(count);
    std::string result(count, '\0');
    read(result);
    return result;
}

// Takes at most 8 bytes. The most significant comes first: 28 00 in little endian gives 0x0028.
std::uint64_t ByteReader::number(std::size_t size)
{
    std::array<char, 8> storage{};
    const auto digits = std::span{storage}.first(size);
    read(digits);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
        value = value << 8 | static_cast<std::uint8_t>(digits[order_ == std::endian::big ? i : size - 1 - i]);
    return value;
}

} // namespace tavrinox::imaging
