#pragma once

#include "savers/syslog/framing/RelpSession.h"
#include "savers/syslog/framing/SessionTransport.h"

namespace savers::syslog::framing {

// RELP for relp:// and, over TLS as rsyslog's imrelp with tls="on" serves it, relp+tls://: a
// message counts as sent only once the server has acknowledged it (nothing lost; the message
// in flight may arrive twice). A session that broke is dropped; the next message opens a new
// one.
using RelpTransport = SessionTransport<RelpSession>;

} // namespace savers::syslog::framing
