// The plug-in's one export: the syslog saver for the destination named on the command line,
// over TLS when it says so, with a spool when its settings ask for one.
#include "DatagramTransport.h"
#include "Destination.h"
#include "Endpoint.h"
#include "ISaver.h"
#include "RelpTlsTransport.h"
#include "RelpTransport.h"
#include "SpoolingSaver.h"
#include "SyslogForwarder.h"
#include "SyslogSaver.h"
#include "TcpTransport.h"
#include "TlsContext.h"
#include "TlsTransport.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace {

std::unique_ptr<Transport> makeTransport(const Destination& destination)
{
    // The files a TLS destination names are read before its host is resolved: a typo in a
    // path is the cheaper error to report.
    std::unique_ptr<const TlsContext> tls;
    if (destination.kind == Destination::Kind::Tls ||
        destination.kind == Destination::Kind::RelpTls) {
        tls = std::make_unique<const TlsContext>(destination);
    }
    Endpoint endpoint(destination);
    switch (destination.kind) {
    case Destination::Kind::Tls:
        return std::make_unique<TlsTransport>(std::move(endpoint), std::move(tls));
    case Destination::Kind::RelpTls:
        return std::make_unique<RelpTlsTransport>(std::move(endpoint), std::move(tls));
    case Destination::Kind::Tcp:
        return std::make_unique<TcpTransport>(std::move(endpoint));
    case Destination::Kind::Relp:
        return std::make_unique<RelpTransport>(std::move(endpoint));
    case Destination::Kind::Udp:
    case Destination::Kind::Unix:
        break;
    }
    return std::make_unique<DatagramTransport>(std::move(endpoint));
}

} // namespace

// The first argument names the destination; the base importance is only the default the
// program applies, so this saver has no use for it.
SAVER_FACTORY ISaver* BuildSaver(const std::string& logFileName,
                                 ISaver::ImportanceMessage /*baseImportance*/)
{
    const Destination destination = Destination::parse(logFileName);
    const MessageFormat::Style style = destination.kind == Destination::Kind::Unix
                                           ? MessageFormat::Style::Local
                                           : MessageFormat::Style::Rfc5424;
    MessageFormat format(style, MessageFormat::machineName(), static_cast<long>(getpid()));
    if (!destination.settings.spool.empty()) {
        kit::spool::SpoolingSaver::Settings spool;
        spool.path = destination.settings.spool;
        spool.maxBytes = destination.settings.spoolMax;
        return new kit::spool::SpoolingSaver(
            spool, std::make_unique<SyslogForwarder>(destination.name(), makeTransport(destination),
                                                     std::move(format)));
    }
    return new SyslogSaver(makeTransport(destination), std::move(format));
}

static_assert(std::is_same_v<decltype(&BuildSaver), BuildSaverFunction>,
              "BuildSaver must match the signature the program calls");
