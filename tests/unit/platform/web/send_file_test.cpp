/*
 * Checks how stored content becomes an HTTP answer, first by calling send_file directly on a
 * ten-byte blob, then through a Router that serves a folder on disk. The direct tests vary the
 * request headers or the FileOptions and compare status, headers and body; as the blob holds the
 * digits 0 to 9, each byte's value is also its offset. The folder test goes through dispatch, so
 * it covers path decoding and the ETag of a file that changes as well. No socket is involved.
 */
#include "platform/web/send_file.h"

#include <gtest/gtest.h>

#include "platform/os/files.h"
#include "platform/web/router.h"
#include "tests/unit/support/temporary_folder.h"

namespace tavrinox::web {
namespace {

// Options passed by a caller replace the default as a whole, so the tag v1 is gone unless they
// name it again.
Response send_digits(const Headers& headers, const FileOptions& options = {.etag = "v1"})
{
    return send_file(Request("GET", "/", headers), os::Blob("0123456789"), options);
}

TEST(SendFile, AnswersRanges)
{
    // A suffix counts from the end: for -2 the start is 10 - 2 = 8, and -99 is cut to the whole
    // content. An end too large for 64 bits is cut to 9. A start at 10 or an empty suffix selects
    // no byte and gives 416, while a reversed, multiple or empty range is ignored and the whole is
    // sent with 200.
    const std::tuple<const char*, int, const char*, const char*> cases[] = {
        {"bytes=2-4", 206, "bytes 2-4/10", "234"},
        {"bytes=7-", 206, "bytes 7-9/10", "789"},
        {"bytes=-2", 206, "bytes 8-9/10", "89"},
        {"bytes=-99", 206, "bytes 0-9/10", "0123456789"},
        {"bytes=9-99999999999999999999999", 206, "bytes 9-9/10", "9"},
        {"bytes=10-", 416, "bytes */10", nullptr},
        {"bytes=-0", 416, "bytes */10", nullptr},
        {"bytes=4-2", 200, "", "0123456789"},
        {"bytes=0-1,4-5", 200, "", "0123456789"},
        {"bytes=-", 200, "", "0123456789"},
    };
    for (const auto& [range, status, content_range, body] : cases) {
        const Response response = send_digits({{"Range", range}});
        EXPECT_EQ(response.status, status) << range;
        // A missing header reads as "", which is what the rows with status 200 expect.
        EXPECT_EQ(response.headers.get("Content-Range").value_or(""), content_range);
        EXPECT_TRUE(!body || response.body.read() == body) << range;
    }
}

TEST(SendFile, HonoursConditions)
{
    // The tag is found behind another in the list, and its weak mark W/ does not keep it from
    // matching.
    EXPECT_EQ(send_digits({{"If-None-Match", R"("v0", W/"v1")"}}).status, 304);
    // v11 begins with v1, so a mere search for the text would wrongly answer 304.
    EXPECT_EQ(send_digits({{"If-None-Match", R"("v11")"}}).status, 200);
    EXPECT_EQ(send_digits({{"If-None-Match", R"("v1")"}}, {}).status, 200);
    EXPECT_EQ(send_digits({{"Range", "bytes=1-"}, {"If-Range", R"("v1")"}}).status, 206);
    // With a stale tag the client's earlier part belongs to other content, so the range is dropped
    // and the whole is sent.
    EXPECT_EQ(send_digits({{"Range", "bytes=1-"}, {"If-Range", R"("v0")"}}).status, 200);
}

TEST(SendFile, EncodesFileNamesSafely)
{
    // The plain name gets one underscore for ü, although that is two bytes in UTF-8, and one each
    // for the quote, CR and LF. The percent-encoded form keeps the real name without letting a
    // line break end the header.
    const std::pair<const char*, const char*> cases[] = {
        {"a.zip", "attachment; filename=a.zip"},
        {"a b;.zip", R"(attachment; filename="a b;.zip")"},
        {"Mü.zip", "attachment; filename=M_.zip; filename*=UTF-8''M%C3%BC.zip"},
        {"a\"\r\nX.zip", "attachment; filename=a___X.zip; filename*=UTF-8''a%22%0D%0AX.zip"},
    };
    for (const auto& [name, header] : cases) {
        const Response response = send_digits({}, {.download_name = name, .disposition = Disposition::attachment});
        EXPECT_EQ(response.headers.get("Content-Disposition"), header);
        EXPECT_EQ(response.mime_type(), "application/zip");
    }
}

TEST(SendFile, SendsOnlyImageAndDicomTypesAsTheyAreNamed)
{
    struct Case {
        FileOptions options;
        const char* content_type;
        const char* disposition;
    };
    const Case cases[] = {
        {{.mime_type = "image/jpeg"}, "image/jpeg", "inline"},
        {{.mime_type = " Image/PNG; q=1"}, "image/png", "inline"},
        {{.download_name = "a.dcm"}, "application/dicom", "inline; filename=a.dcm"},
        {{.mime_type = "application/zip", .download_name = "a.zip", .disposition = Disposition::attachment},
         "application/zip",
         "attachment; filename=a.zip"},
        {{.mime_type = "text/html"}, "application/octet-stream", "attachment"},
        {{.mime_type = "image/svg+xml", .download_name = "a.svg"},
         "application/octet-stream",
         "attachment; filename=a.svg"},
        {{.mime_type = "text/html; charset=utf-8, image/png"}, "application/octet-stream", "attachment"},
        {{.download_name = "a.html"}, "application/octet-stream", "attachment; filename=a.html"},
        {{.mime_type = "application/x-pem-file"}, "application/octet-stream", "attachment"},
        {{}, "application/octet-stream", "attachment"},
    };
    for (const auto& [options, content_type, disposition] : cases) {
        const Response response = send_digits({}, options);
        EXPECT_EQ(response.headers.get("Content-Type"), content_type) << options.mime_type << options.download_name;
        EXPECT_EQ(response.headers.get("Content-Disposition"), disposition) << options.mime_type;
        EXPECT_EQ(response.headers.get("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(response.headers.get("Content-Security-Policy"), "default-src 'none'; sandbox");
    }
}

TEST(StaticFiles, ComeOnlyFromTheirFolderAndAreRevalidated)
{
    const TemporaryFolder folder;
    // The secret lies beside static, so "../secret" names a file that exists and its 404 cannot
    // come from a missing file.
    std::filesystem::create_directories(folder / "static/js");
    os::write_file_atomically(folder / "static/js/ä.JS", "one");
    os::write_file_atomically(folder / "secret", "secret");
    Router router([] { return "key"; });
    router.serve_static(folder / "static");
    const auto get = [&](const std::string& name, const Headers& headers = {}) {
        Request request("GET", "/static/" + name, headers);
        return router.dispatch(request);
    };

    // The second name decodes to js/../../secret. The absolute path matters because joining one to
    // a folder with std::filesystem discards the folder.
    const std::string outside[] = {"../secret",
                                   "js/%2E%2E/%2E%2E/secret",
                                   "..%5Csecret",
                                   "js/ä.JS%00.png",
                                   "js",
                                   (folder / "secret").generic_string(),
                                   std::string(5000, 'a')};
    for (const std::string& name : outside)
        EXPECT_EQ(get(name).status, 404) << name;

    const Response first = get("js/%C3%A4.JS");
    EXPECT_EQ(first.body.read(), "one");
    EXPECT_EQ(first.headers.get("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(first.headers.get("X-Content-Type-Options"), "nosniff");
    const Headers revalidation{{"If-None-Match", *first.headers.get("ETag")}};
    EXPECT_EQ(get("js/ä.JS", revalidation).status, 304);
    os::write_file_atomically(folder / "static/js/ä.JS", "three");
    EXPECT_EQ(get("js/ä.JS", revalidation).body.read(), "three");
}

} // namespace
} // namespace tavrinox::web
