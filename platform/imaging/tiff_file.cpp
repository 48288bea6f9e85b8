/*
 * Lets libtiff read from a `Blob` or write to a string in memory, through callbacks that get the
 * `TiffFile` itself as their handle. The object must therefore stay at its address while the
 * handle is open. Reading and writing share `position_`, and libtiff's errors are kept in
 * `message_` until `check` throws them as `ImageError`. A writer ends with `finish`, which hands
 * over the output and leaves the handle closed.
 */
#include "platform/imaging/tiff_file.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <utility>

#include <tiffio.h>

#include "platform/imaging/image.h"

namespace tavrinox::imaging {

TiffFile::TiffFile(os::Blob source)
    : source_(std::move(source))
{
    // The `m` turns off memory mapping, for which `open` supplies no callbacks.
    open("rm");
}

TiffFile::TiffFile()
{
    // The `l` fixes the output as little-endian on any machine.
    open("wl");
}

TiffFile::~TiffFile()
{
    // Null after `finish`. Closing may still call the callbacks, which is fine here because the
    // members outlive this body.
    if (handle_)
        TIFFClose(handle_);
}

void TiffFile::open(const char* mode)
{
    // No exception may pass through libtiff, so these callbacks answer -1 instead.
    const auto read = [](thandle_t handle, void* target, tmsize_t wanted) -> tmsize_t {
        auto& self = *static_cast<TiffFile*>(handle);
        // Seeking past the end is allowed, so this must be tested before the subtraction below,
        // which would wrap round.
        if (self.position_ >= self.source_.size())
            return 0;
        const std::size_t count = std::min(static_cast<std::uint64_t>(wanted), self.source_.size() - self.position_);
        try {
            self.source_.read_at(self.position_, {static_cast<char*>(target), count});
        } catch (const std::exception&) {
            return -1;
        }
        self.position_ += count;
        return static_cast<tmsize_t>(count);
    };
    const auto write = [](thandle_t handle, void* data, tmsize_t size) -> tmsize_t {
        auto& self = *static_cast<TiffFile*>(handle);
        const auto count = static_cast<std::size_t>(size);
        try {
            // Writing may go back over earlier bytes or start past the end, where the gap fills
            // with zeros. At position 96 of 100 bytes, 8 more make the size 104.
            self.output_.resize(std::max(self.output_.size(), self.position_ + count));
        } catch (const std::exception&) {
            return -1;
        }
        std::copy_n(static_cast<const char*>(data), count, &self.output_[self.position_]);
        self.position_ += count;
        return size;
    };
    const auto seek = [](thandle_t handle, toff_t offset, int origin) -> toff_t {
        auto& self = *static_cast<TiffFile*>(handle);
        if (origin != SEEK_CUR)
            self.position_ = origin == SEEK_END ? self.size() : 0;
        return self.position_ += offset;
    };
    const auto size = [](thandle_t handle) -> toff_t { return static_cast<TiffFile*>(handle)->size(); };
    const auto on_error = [](TIFF*, void* user_data, const char*, const char* format, va_list arguments) {
        auto& message = static_cast<TiffFile*>(user_data)->message_;
        // Keeps the first error, as later ones are often just its consequences. Longer texts are
        // cut to the buffer.
        if (message[0] == '\0')
            std::vsnprintf(message.data(), message.size(), format, arguments);
        // A result other than 0 keeps libtiff from calling its global handler too.
        return 1;
    };

    const std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> options{TIFFOpenOptionsAlloc(),
                                                                                   TIFFOpenOptionsFree};
    if (!options)
        throw std::bad_alloc();
    // Makes libtiff refuse a huge single allocation that a damaged file asks for.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), 4 * max_pixels);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, this);
    TIFFOpenOptionsSetWarningHandlerExtR(
        options.get(), [](TIFF*, void*, const char*, const char*, va_list) { return 1; }, nullptr);
    handle_ = TIFFClientOpenExt(
        "TIFF", mode, this, read, write, seek, [](thandle_t) { return 0; }, size, nullptr, nullptr, options.get());
    check(handle_ != nullptr);
}

void TiffFile::check(bool succeeded) const
{
    if (!succeeded)
        throw ImageError(std::string{"TIFF-Fehler: "}
                         + (message_[0] != '\0' ? message_.data() : "beschädigt oder nicht unterstützt"));
}

std::string TiffFile::finish()
{
    // `TIFFClose` returns nothing, so write errors have to be caught by flushing first. If this
    // throws, the destructor still closes the handle.
    check(TIFFFlush(handle_) != 0);
    // Closing comes before the move, since libtiff may still write to `output_` while it closes.
    TIFFClose(std::exchange(handle_, nullptr));
    return std::move(output_);
}

} // namespace tavrinox::imaging
