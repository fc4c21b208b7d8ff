#pragma once

#include "tests/support/Rsyslog.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"

namespace bench {

// A private rsyslogd over TLS, started, in a folder of its own with the test certificates it
// shows; stopped before its folder goes.
struct TlsRsyslog {
    TlsRsyslog() : certificates(folder.path()), server(folder.path(), RsyslogTls())
    {
        server.start();
    }

    const TempDir folder;
    const TestCertificates certificates;
    Rsyslog server;
};

} // namespace bench
