#include "platform/web/request_reader.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tavrinox::web {
namespace {

// Offers the bytes as a connection does: what the reader left, with `piece` more bytes behind it each time.
Request read_in_pieces(std::string_view bytes, std::size_t piece)
{
    BodyAllowance allowance(1 << 20);
    RequestReader reader(1 << 20, allowance);
    std::size_t used = 0;
    for (std::size_t arrived = 0; arrived < bytes.size() && !reader.is_complete();) {
        arrived = std::min(arrived + piece, bytes.size());
        used += reader.read(bytes.substr(used, arrived - used));
        if (reader.awaits_admission()) {
            reader.admit_body(1 << 20, "owner");
            used += reader.read(bytes.substr(used, arrived - used));
        }
    }
    EXPECT_TRUE(reader.is_complete());
    return reader.take_request({"127.0.0.1", false});
}

TEST(RequestReaderTest, AChunkedBodyArrivesWholeHoweverItIsCut)
{
    const std::string head = "POST /aufnahme/api/upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const std::string chunks : {"3\r\nabc\r\n0\r\n\r\n", "2;x=y\r\nab\r\n1\r\nc\r\n0\r\nExpires: 0\r\n\r\n"}) {
        for (std::size_t piece : {1, 2, 3, 4, 7}) {
            const Request request = read_in_pieces(head + chunks, piece);
            EXPECT_EQ(request.body().read(), "abc") << chunks << " in pieces of " << piece;
        }
    }
}

} // namespace
} // namespace tavrinox::web
