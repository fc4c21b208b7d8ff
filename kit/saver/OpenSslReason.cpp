/*
 * Words an OpenSSL failure for an error message.
 */
#include "kit/saver/OpenSslReason.h"

#include <openssl/err.h>

namespace kit::saver {

std::string openSslReason()
{
    const unsigned long code = ERR_get_error();
    // The rest goes too, or a later failure would report this one's leftovers.
    ERR_clear_error();
    if (code == 0) {
        return "no reason given";
    }
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "error " + std::to_string(code);
}

} // namespace kit::saver
