#pragma once

#include "platform/text/json.h"
#include "platform/web/request.h"

namespace tavrinox::web {

// What becomes of a body that cannot be read as JSON: one that is not declared JSON, is malformed or too large.
enum class UnreadableBody {
    // Throws what Request::json throws.
    refuse,
    // Reads as an empty object, as a missing body does.
    as_empty,
};

// The request's JSON body, where a value that counts as false (null, {}, [], "", 0, false) is an empty object.
// Any other value is returned as it stands, whether an object or not.
Json json_body(const Request& request, UnreadableBody unreadable = UnreadableBody::refuse);

} // namespace tavrinox::web
