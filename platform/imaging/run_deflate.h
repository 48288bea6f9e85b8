#pragma once

// A deflate encoder for data whose only repetitions are runs of one byte, such as the filtered rows of a noisy
// picture: literals and runs, in blocks of Huffman codes of their own. It follows the rules of zlib's strategy
// Z_RLE, and takes a fraction of its time. Thread-safe.

#include <cstdint>
#include <span>
#include <string>

namespace tavrinox::imaging {

enum class DeflateEnd {
    // The blocks end on a byte boundary and more may follow, as with zlib's Z_SYNC_FLUSH.
    flush,
    // The last block is marked as the final one.
    finish,
};

// Appends raw deflate blocks of `data` to `out`.
void deflate_runs(std::span<const std::uint8_t> data, DeflateEnd end, std::string& out);

} // namespace tavrinox::imaging
