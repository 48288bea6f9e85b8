/*
 * Gives read access to a range of bytes that lie either in a shared string or in a shared file.
 * Copies and slices share that storage and differ only in their window, offset_ and size_, which
 * every read respects.
 */
#include "platform/os/blob.h"

#include <algorithm>
#include <stdexcept>

#include "platform/errors.h"

namespace tavrinox::os {

Blob::Blob(std::string bytes)
    : bytes_(std::make_shared<const std::string>(std::move(bytes)))
    , size_(bytes_->size())
{
}

// The pointer must not be null, as its size is read at once.
Blob::Blob(std::shared_ptr<const std::string> bytes)
    : bytes_(std::move(bytes))
    , size_(bytes_->size())
{
}

Blob::Blob(File file)
    : file_(std::make_shared<const File>(std::move(file)))
    , size_(file_->size())
{
}

std::optional<std::chrono::system_clock::time_point> Blob::modified() const
{
    if (!file_)
        return std::nullopt;
    return file_->modified();
}

Blob Blob::slice(std::uint64_t offset, std::uint64_t length) const
{
    // Clamping the offset first keeps the subtraction from wrapping. Of 10 bytes, slice(8, 5)
    // yields 2 and slice(12, 5) none. Offsets add up, so slices can be sliced again.
    offset = std::min(offset, size_);
    Blob part = *this;
    part.offset_ += offset;
    part.size_ = std::min(length, size_ - offset);
    return part;
}

std::size_t Blob::read_at(std::uint64_t offset, std::span<char> buffer) const
{
    if (offset >= size_)
        return 0;
    buffer = buffer.first(std::min<std::uint64_t>(buffer.size(), size_ - offset));
    if (!file_)
        return view().copy(buffer.data(), buffer.size(), offset);
    // The request was clamped to the size taken at construction, so a short read means the file
    // has shrunk.
    if (file_->read_at(offset_ + offset, buffer) != buffer.size())
        throw RuntimeError("Die Datei wurde während des Lesens gekürzt.");
    return buffer.size();
}

std::string Blob::read(std::uint64_t length) const
{
    if (!file_)
        return std::string(view().substr(0, length));
    std::string bytes(std::min(length, size_), '\0');
    read_at(0, bytes);
    return bytes;
}

Blob Blob::in_memory() const
{
    return file_ ? Blob(read()) : *this;
}

std::optional<Blob::FileRegion> Blob::file_region() const
{
    if (!file_)
        return std::nullopt;
    return FileRegion{*file_, offset_};
}

std::string_view Blob::view() const&
{
    if (file_)
        throw std::logic_error("Blob::view needs a blob in memory");
    // A blob without any storage counts as empty. The view lasts only while some blob or other
    // owner holds the string.
    return bytes_ ? std::string_view(*bytes_).substr(offset_, size_) : std::string_view();
}

} // namespace tavrinox::os
