/*
 * Feeds a BlobSpool a mix of small and large blobs, from memory and from files, and checks that
 * finish returns them in order with their content unchanged.
 */
#include "platform/os/spool.h"

#include <gtest/gtest.h>

#include "platform/os/files.h"
#include "tests/unit/support/temporary_folder.h"

namespace tavrinox::os {
namespace {

TEST(BlobSpool, GivesBackEveryBlobInOrderWhetherItStayedOrMovedToTheFile)
{
    // Declared first and so destroyed last, after the blobs that may still have its files open.
    const TemporaryFolder folder;
    std::vector<std::string> expected;
    BlobSpool spool;
    for (int k = 0; k < 100; ++k) {
        // Small and large blobs in memory, and more files than stay open.
        const std::string content =
            std::string(k % 3 == 0 ? 300'000 : 10, static_cast<char>('a' + k % 26)) + std::to_string(k);
        expected.push_back(content);
        if (k % 2 == 0) {
            spool.add(Blob(content));
        } else {
            write_file_atomically(folder / std::to_string(k), content);
            spool.add(Blob::open(folder / std::to_string(k)));
        }
    }
    const std::vector<Blob> blobs = spool.finish();
    ASSERT_EQ(blobs.size(), expected.size());
    std::size_t in_memory = 0;
    for (std::size_t k = 0; k < blobs.size(); ++k) {
        EXPECT_EQ(blobs[k].read(), expected[k]) << k;
        in_memory += blobs[k].is_in_memory() ? blobs[k].size() : 0;
    }
    // The 66 small blobs come to under 1 KB together, while a single large one of 300,000 bytes
    // would break the limit of 65,536.
    EXPECT_LT(in_memory, 64u << 10) << "only the small ones stay in memory";
}

} // namespace
} // namespace tavrinox::os
