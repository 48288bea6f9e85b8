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

} // namespace tavrinox::os
