// Writes one ZIP archive as it goes, plain or with every entry encrypted: each entry is compressed, encrypted and
// handed to a sink in pieces as it is added, its sizes and checksum follow it in a data descriptor, and the
// directory comes last. So the writer holds no more than a few buffers, whatever the size of the archive.
// One writer is used by one thread; separate writers share nothing. A large entry is compressed in blocks of 256 KiB,
// four at a time on the threads that computations share, while the caller's thread encrypts and writes them in order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/os/blob.h"

namespace tavrinox::zip {

enum class Encryption {
    none,
    // WinZip AES with 256-bit keys.
    aes256,
    // The traditional PKWARE cipher, which the Windows file explorer opens but which is weak.
    zipcrypto,
};

struct Options {
    Encryption encryption = Encryption::none;
    // Its bytes are the key, so a text in UTF-8 opens in readers that take the password as UTF-8.
    std::string password{};
    // 1 to 9 for deflate; -1 is zlib's default.
    int compression_level = -1;
};

// Takes the archive's bytes in order, a piece at a time; the piece is valid during the call only. What it throws
// ends the archive: the writer cannot be used afterwards.
using Sink = std::function<void(std::string_view piece)>;

class Writer {
public:
    // Throws ValueError for an encryption without password.
    Writer(Options options, Sink sink);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Writes the entry at once, at the root, under `name` as given (UTF-8, shorter than 64 KiB), deflated and stamped
    // with the local time.
    // The content is read in pieces and not kept. Throws ValueError for a longer name, RuntimeError when the content
    // cannot be read, and what the sink throws.
    void add(const std::string& name, const os::Blob& content);
    std::size_t entry_count() const;
    // The bytes handed to the sink so far.
    std::uint64_t size() const;

    // Writes the directory and the end record. The writer cannot be used afterwards.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tavrinox::zip
