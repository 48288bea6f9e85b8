#include "platform/os/spool.h"

namespace tavrinox::os {

void Spool::append(std::string_view bytes)
{
    constexpr std::size_t max_in_memory = std::size_t{512} << 10;
    if (bytes_.size() + bytes.size() <= max_in_memory) {
        bytes_ += bytes;
        return;
    }
    if (!file_)
        file_ = File::create_temporary();
    file_->write(bytes_);
    file_->write(bytes);
    bytes_.clear();
}

Blob Spool::finish()
{
    if (!file_)
        return Blob(std::move(bytes_));
    file_->write(bytes_);
    return Blob(*std::move(file_));
}

void BlobSpool::add(Blob content)
{
    constexpr std::uint64_t max_in_memory = std::uint64_t{64} << 10;
    // Each blob of a file holds it open; beyond this many, the others are copied.
    constexpr std::size_t max_open_files = 64;
    constexpr std::size_t copy_piece_size = std::size_t{256} << 10;
    const bool stays = content.is_in_memory() ? content.size() <= max_in_memory : open_files_ < max_open_files;
    if (stays) {
        open_files_ += content.is_in_memory() ? 0 : 1;
        blobs_.push_back(std::move(content));
        return;
    }
    if (!file_)
        file_ = File::create_temporary();
    if (content.is_in_memory()) {
        file_->write(content.view());
    } else {
        std::string piece(copy_piece_size, '\0');
        for (std::uint64_t offset = 0; offset < content.size(); offset += piece.size())
            file_->write({piece.data(), content.read_at(offset, piece)});
    }
    spooled_.push_back({blobs_.size(), {file_size_, content.size()}});
    file_size_ += content.size();
    blobs_.emplace_back();
}

std::vector<Blob> BlobSpool::finish()
{
    if (file_) {
        const Blob spooled(*std::move(file_));
        for (const auto& [index, region] : spooled_)
            blobs_[index] = spooled.slice(region.first, region.second);
    }
    return std::move(blobs_);
}

} // namespace tavrinox::os
