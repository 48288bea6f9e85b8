#include "platform/crypto/openssl_support.h"

#include <openssl/err.h>

#include "platform/errors.h"

namespace tavrinox::crypto {

void throw_last_error()
{
    char reason[256];
    ERR_error_string_n(ERR_peek_last_error(), reason, sizeof reason);
    ERR_clear_error();
    throw RuntimeError(reason);
}

} // namespace tavrinox::crypto
