/*
 * Turns OpenSSL's oldest queued error into text and empties the queue, so that a later failure is
 * not explained by it.
 */
#include "savers/syslog/connection/OpenSslReason.h"

#include <openssl/err.h>

namespace savers::syslog::connection {

std::string openSslReason()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "no reason given";
    }
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "error " + std::to_string(code);
}

} // namespace savers::syslog::connection
