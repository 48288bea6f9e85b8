// Writes one ZIP archive in memory, plain or with every entry encrypted. Nothing touches the disk.
// One writer is used by one thread; separate writers share nothing. Large entries are compressed on threads of the
// writer's own while the caller goes on, at most a few at a time.
#pragma once

#include <memory>
#include <string>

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

class Writer {
public:
    // Throws ValueError for an encryption without password, RuntimeError when the library refuses.
    explicit Writer(Options options);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Entries stay in the order they were added, at the root, under `name` as given (UTF-8), deflated. Each
    // carries the time it was added. The content is shared, not copied, and let go once it is compressed.
    void add(const std::string& name, os::Blob content);
    std::size_t entry_count() const;

    // The complete archive. The writer cannot be used afterwards. Throws RuntimeError.
    std::string finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tavrinox::zip
