#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/os/blob.h"

struct tiff;

namespace tavrinox::imaging {

// A libtiff handle that reads a Blob or writes to memory, and keeps its messages to itself.
class TiffFile {
public:
    // For reading. Throws ImageError when the first directory is unusable.
    explicit TiffFile(os::Blob source);
    // For writing.
    TiffFile();
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;
    ~TiffFile();

    tiff* get() const { return handle_; }

    // Throws ImageError with libtiff's first message unless `succeeded`.
    void check(bool succeeded) const;

    // Completes a written file.
    std::string finish();

private:
    void open(const char* mode);
    std::uint64_t size() const { return source_.size() + output_.size(); }

    os::Blob source_;
    std::string output_;
    std::uint64_t position_ = 0;
    std::array<char, 200> message_{};
    tiff* handle_ = nullptr;
};

} // namespace tavrinox::imaging
