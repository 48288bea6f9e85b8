/*
 * Reads a request's JSON body and puts an empty object in place of falsy values.
 */
#include "platform/web/json_body.h"

namespace tavrinox::web {

Json json_body(const Request& request, UnreadableBody unreadable)
{
    Json body = unreadable == UnreadableBody::refuse ? request.json() : request.json_or_null();
    return text::truthy(body) ? body : Json::object();
}

} // namespace tavrinox::web
