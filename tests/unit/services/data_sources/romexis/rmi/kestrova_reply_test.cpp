#include "services/data_sources/romexis/rmi/kestrova_reply.h"

#include <optional>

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
    // The long text is an ordinary field; the file is the placeholder text, whose NUL is skipped.
    const std::string name = text::to_base64(large_file());
    std::string line = R"({"data":{"data":"\u0000file","name":")" + name + "\"}}";
    std::string bytes;
    const auto read = read_file_reply(line, bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(bytes, "~)^");
    EXPECT_EQ(*read, Json({{"data", {{"name", name}}}}));
}

TEST(KestrovaReplyTest, FilesOfAnySizeFollowOneSetOfBase64Rules)
{
    // Each text is read alone, and behind a prefix long enough for the path that cuts it out of the line.
    const std::string prefix(80'000, 'A');
    const std::string zeros(60'000, '\0');
    // Spooled lines are decoded a mebibyte at a time; two strays put the second piece into each text's first group.
    const std::string spooled_prefix = std::string((1 << 20) - 4, 'A') + "**";
    struct Case {
        std::string encoded;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"QUJD", "ABC"},
        {"QUI=", "AB"},
        {"QQ==", "A"},
        {"", ""},
        {"QUJD QU*JD", "ABCABC"},
        {"QUJD\\r\\nQUJD", "ABCABC"},
        {"QUI=QUJD", "AB"},
        {"QUJD=", "ABC"},
        {"Q=U=I=", "AB"},
        {"+//", std::nullopt},
        {"QUI", std::nullopt},
        {"QQ=", std::nullopt},
        {"Q", std::nullopt},
        {"-_8=", std::nullopt},
        {"QUJD\xC3\xA9", std::nullopt},
        {"QUJD\\u00e9", std::nullopt},
    };
    for (const Case& file : cases) {
        for (const bool long_line : {false, true}) {
            std::string line =
                R"({"ok":true,"data":{"mime":"image/png","data":")" + (long_line ? prefix : "") + file.encoded + "\"}}";
            std::string bytes;
            if (!file.bytes) {
                EXPECT_THROW(read_file_reply(line, bytes), DataError) << file.encoded << long_line;
                continue;
            }
            const auto read = read_file_reply(line, bytes);
            ASSERT_TRUE(read) << file.encoded << long_line;
            EXPECT_EQ(bytes, (long_line ? zeros : "") + *file.bytes) << file.encoded << long_line;
            EXPECT_EQ((*read)["data"], Json({{"mime", "image/png"}}));
        }
        // A spooled line, whose file is decoded across the pieces in which it is read.
        const os::Blob spooled{R"({"ok":true,"data":{"mime":"image/png","data":")" + spooled_prefix + file.encoded
                               + "\"}}\r"};
        os::Blob decoded;
        if (!file.bytes) {
            EXPECT_THROW(read_spooled_file_reply(spooled, UINT64_MAX, decoded), DataError) << file.encoded;
            continue;
        }
        const auto read = read_spooled_file_reply(spooled, UINT64_MAX, decoded);
        ASSERT_TRUE(read) << file.encoded;
        const std::string expected = std::string(((1 << 20) - 4) / 4 * 3, '\0') + *file.bytes;
        EXPECT_EQ(decoded.read(), expected) << file.encoded;
        EXPECT_EQ((*read)["data"], Json({{"mime", "image/png"}}));
        EXPECT_THROW(read_spooled_file_reply(spooled, expected.size() - 1, decoded), DataError) << file.encoded;
    }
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
