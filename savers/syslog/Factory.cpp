// The plug-in's one export: the syslog saver for the destination named on the command line,
// with a spool when its settings ask for one.
#include "DatagramTransport.h"
#include "Destination.h"
#include "Endpoint.h"
#include "ISaver.h"
#include "RelpTransport.h"
#include "SpoolSize.h"
#include "SpoolingSaver.h"
#include "SyslogSaver.h"
#include "TcpTransport.h"

#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace {

std::unique_ptr<Transport> makeTransport(const Destination& destination)
{
    Endpoint endpoint(destination);
    switch (destination.kind) {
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
    // The spool's settings follow a "?" as key=value pairs joined by "&".
    const std::size_t query = logFileName.find('?');
    const Destination destination = Destination::parse(logFileName.substr(0, query));
    SpoolingSaver::Settings spool;
    if (query != std::string::npos) {
        std::string rest = logFileName.substr(query + 1);
        while (!rest.empty()) {
            const std::size_t amp = rest.find('&');
            const std::string pair = rest.substr(0, amp);
            rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
            const std::size_t equals = pair.find('=');
            const std::string key = pair.substr(0, equals);
            const std::string value = equals == std::string::npos ? "" : pair.substr(equals + 1);
            if (key == "spool") {
                spool.path = value;
            } else if (key == "spool_max") {
                spool.maxBytes = parseSpoolSize(value);
            } else {
                throw std::runtime_error("unknown setting " + key);
            }
        }
    }
    const MessageFormat::Style style = destination.kind == Destination::Kind::Unix
                                           ? MessageFormat::Style::Local
                                           : MessageFormat::Style::Rfc5424;
    MessageFormat format(style, MessageFormat::machineName(), static_cast<long>(getpid()));
    if (!spool.path.empty()) {
        if (destination.kind == Destination::Kind::Udp) {
            throw std::runtime_error("spool= needs a destination that hears whether a message "
                                     "was taken; udp:// hears nothing");
        }
        spool.destination = destination.text;
        return new SpoolingSaver(spool, makeTransport(destination), std::move(format));
    }
    return new SyslogSaver(makeTransport(destination), std::move(format));
}

static_assert(std::is_same_v<decltype(&BuildSaver), BuildSaverFunction>,
              "BuildSaver must match the signature the program calls");
