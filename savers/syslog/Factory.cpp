// The plug-in's exports, with and without the program's news channel: the syslog saver for the
// destination named on the command line, over TLS when it says so, with a spool when its settings
// ask for one.
#include "include/app/ISaver.h"
#include "kit/saver/SaverFactories.h"
#include "savers/syslog/SyslogSaver.h"
#include "savers/syslog/connection/Addresses.h"
#include "savers/syslog/connection/Connector.h"
#include "savers/syslog/connection/TlsContext.h"
#include "savers/syslog/destination/Destination.h"
#include "savers/syslog/framing/DatagramTransport.h"
#include "savers/syslog/framing/OctetCounting.h"
#include "savers/syslog/framing/RelpTransport.h"
#ifdef SYSLOG_SAVER_SPOOL
#include "kit/spool/SpoolingSaver.h"
#include "savers/syslog/SyslogForwarder.h"
#endif

#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace {

using savers::syslog::SyslogSaver;
using savers::syslog::connection::Connector;
using savers::syslog::connection::PlainConnector;
using savers::syslog::connection::TlsConnector;
using savers::syslog::connection::TlsContext;
using savers::syslog::destination::Destination;
using savers::syslog::framing::DatagramTransport;
using savers::syslog::framing::OctetCountingTransport;
using savers::syslog::framing::RelpTransport;
using savers::syslog::framing::Transport;
using savers::syslog::message::MessageFormat;

// The layers a destination's form stacks: the connection, plain or TLS, under the framing.
std::unique_ptr<Transport> makeTransport(const Destination& destination)
{
    using Kind = Destination::Kind;
    const bool tls = destination.kind == Kind::Tls || destination.kind == Kind::RelpTls;
    // The files a TLS destination names are read before its host is resolved: a typo in a
    // path is the cheaper error to report.
    std::unique_ptr<const TlsContext> context;
    if (tls) {
        context = std::make_unique<const TlsContext>(destination);
    }
    kit::net::Endpoint endpoint = savers::syslog::connection::endpointOf(destination);
    if (destination.kind == Kind::Udp || destination.kind == Kind::Unix) {
        return std::make_unique<DatagramTransport>(std::move(endpoint));
    }
    std::unique_ptr<Connector> connector;
    if (tls) {
        connector = std::make_unique<TlsConnector>(std::move(endpoint), std::move(context));
    } else {
        connector = std::make_unique<PlainConnector>(std::move(endpoint));
    }
    if (destination.kind == Kind::Relp || destination.kind == Kind::RelpTls) {
        return std::make_unique<RelpTransport>(std::move(connector));
    }
    return std::make_unique<OctetCountingTransport>(std::move(connector));
}

// The first argument names the destination. The spool's sender tells news, where given.
ISaver* build(const std::string& logFileName, [[maybe_unused]] ISaverNews* news)
{
    const Destination destination = Destination::parse(logFileName);
    const MessageFormat::Style style = destination.kind == Destination::Kind::Unix
                                           ? MessageFormat::Style::Local
                                           : MessageFormat::Style::Rfc5424;
    const std::string structuredId =
        style == MessageFormat::Style::Rfc5424 && destination.settings.structuredData
            ? MessageFormat::structuredDataId(destination.settings.enterprise)
            : "";
    MessageFormat format(style, MessageFormat::machineName(), static_cast<long>(getpid()),
                         destination.settings.facility, destination.settings.app, structuredId);
    if (!destination.settings.spool.empty()) {
#ifdef SYSLOG_SAVER_SPOOL
        kit::spool::SpoolingSaver::Settings spool;
        spool.path = destination.settings.spool;
        spool.maxBytes = destination.settings.spoolMax;
        return new kit::spool::SpoolingSaver(
            spool,
            std::make_unique<savers::syslog::SyslogForwarder>(
                destination.name(), makeTransport(destination), std::move(format)),
            news);
#else
        throw std::runtime_error("syslog destination \"" + destination.name() +
                                 "\": this build of the syslog saver has no SQLite, which "
                                 "spool= needs (build it with SQLite's development files, "
                                 "Debian: libsqlite3-dev)");
#endif
    }
    return new SyslogSaver(makeTransport(destination), std::move(format));
}

} // namespace

APP_SAVER_FACTORIES(build);
