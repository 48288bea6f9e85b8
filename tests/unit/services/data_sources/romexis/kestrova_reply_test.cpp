#include "services/data_sources/romexis_rmi/kestrova_reply.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/text/encoding.h"

namespace tavrinox::romexis {
namespace {

// Large enough for the path that cuts the file's text out of the line before parsing the rest.
std::string large_file()
{
    std::string bytes(60'000, '\0');
    for (std::size_t index = 0; index < bytes.size(); ++index)
        bytes[index] = static_cast<char>(index * 7919 % 251);
    return bytes;
}

TEST(KestrovaReplyTest, AFileComesOutOfItsReplyWhateverTheLineLooksLike)
{
    const std::string file = large_file();
    const std::string encoded = text::to_base64(file);
    std::string escaped_slashes;
    for (char c : encoded)
        escaped_slashes += c == '/' ? std::string("\\/") : std::string(1, c);

    struct Case {
        std::string line;
        std::string bytes;
        Json payload;
    };
    const Case cases[] = {
        {R"({"data":{"data":")" + encoded + R"(","name":"a.jpg"}})", file, {{"data", {{"name", "a.jpg"}}}}},
        {R"(  {"ok":1,"data":{"mime":"x","data":")" + escaped_slashes + "\"}}\r\n",
         file,
         {{"ok", 1}, {"data", {{"mime", "x"}}}}},
        {R"({"data":{"data":"YWJj"},"trace":")" + encoded + "\"}",
         "abc",
         {{"data", Json::object()}, {"trace", encoded}}},
        {R"({"data":{"data":"")" + std::string(70'000, ' ') + "}}", "", {{"data", Json::object()}}},
    };
    for (const Case& reply : cases) {
        std::string line = reply.line;
        std::string bytes;
        const auto read = read_file_reply(line, bytes);
        ASSERT_TRUE(read) << reply.line.substr(0, 60);
        EXPECT_EQ(*read, reply.payload);
        EXPECT_EQ(bytes, reply.bytes);
    }
}

TEST(KestrovaReplyTest, ALineThatNamesTheFilesPlaceholderItselfIsReadWhole)
{
    // The long text is an ordinary field; the file is the placeholder text, which is no Base64.
    std::string line = R"({"data":{"data":"\u0000file","name":")" + text::to_base64(large_file()) + "\"}}";
    std::string bytes;
    EXPECT_THROW(read_file_reply(line, bytes), ValueError);
}

TEST(KestrovaReplyTest, WhatIsNoJsonObjectIsNoReply)
{
    for (std::string line : {"", "   ", "[1,2]", "\"text\"", "{\"data\":", "Exception in thread \"main\""}) {
        std::string bytes;
        EXPECT_FALSE(read_reply(line)) << line;
        EXPECT_FALSE(read_file_reply(line, bytes)) << line;
    }
}

} // namespace
} // namespace tavrinox::romexis
