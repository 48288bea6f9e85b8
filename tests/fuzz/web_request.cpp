// Bytes of a connection, offered in pieces as they might arrive, and then everything that a handler reads of the
// request: path, query, cookies, the signed session, the form and a JSON body.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/web/http_error.h"
#include "platform/web/request.h"
#include "platform/web/request_reader.h"
#include "platform/web/session.h"

using namespace tavrinox;

namespace {

void read_everything(const web::Request& request)
{
    request.cookie("session");
    request.host();
    request.json_or_null();
    try {
        request.form();
        request.files();
    } catch (const web::HttpError&) { // NOLINT(bugprone-empty-catch): refusing the input is a right answer
    }
    if (auto cookie = request.cookie("session"))
        web::Session::from_cookie(*cookie, "fuzzing key");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses how the rest is cut into reads.
    const std::size_t piece = std::size_t{data[0]} + 1;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    web::BodyAllowance allowance(1 << 20);
    web::RequestReader reader(1 << 20, allowance);
    std::string_view pending;
    try {
        // Like a connection, the reader is offered nothing again until more has arrived.
        while (!reader.is_complete() && !input.empty()) {
            const std::size_t taken = std::min(piece, input.size());
            // The reader is offered what it left over, with the next piece behind it, from one buffer.
            pending = std::string_view(input.data() - pending.size(), pending.size() + taken);
            input.remove_prefix(taken);
            const std::size_t used = reader.read(pending);
            if (used > pending.size())
                __builtin_trap();
            pending.remove_prefix(used);
            if (reader.awaits_admission()) {
                reader.head({});
                reader.admit_body(std::size_t{data[0]} << 12, "owner");
            }
        }
        if (reader.has_head()) {
            reader.expects_continue();
            reader.keep_alive();
        }
        if (!reader.is_complete())
            return 0;
        read_everything(reader.take_request({"127.0.0.1", false}));
    } catch (const web::HttpError&) { // NOLINT(bugprone-empty-catch): refusing the input is a right answer
    }
    return 0;
}
