#pragma once

#include "kit/net/Clock.h"
#include "kit/net/SocketAddress.h"

#include <string>

namespace savers::nats {

// libnats 3.4 leaves the server's name to OpenSSL's host check, which takes a subject's CN
// when a certificate holds no DNS name in its subjectAltName, and shows the certificate to
// no one before the login goes out. So each server is greeted here first, as a client would
// (its INFO read, a TLS handshake made), and its certificate held to the one peer-name rule.
//
// Returns the refusal of a certificate that libnats would take though it does not name
// expected ("the server's certificate is not for ..."); "" when it names expected, when
// libnats refuses it anyway (its own words then stay), or when the server cannot be reached
// or greeted by the deadline (libnats then says what is wrong).
std::string peerRefusal(const kit::net::SocketAddress& address, const std::string& expected,
                        kit::net::Clock::time_point deadline);

} // namespace savers::nats
