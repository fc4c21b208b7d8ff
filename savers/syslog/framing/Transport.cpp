#include "savers/syslog/framing/Transport.h"

namespace savers::syslog::framing {

// Only a framing over a connection hears whether a message arrived: the destination's settings
// give no other a spool.
std::vector<std::uint64_t> Transport::sendRun(const std::vector<std::string>& /*messages*/)
{
    throw std::runtime_error("this destination cannot tell which messages arrived");
}

void Transport::sendParts(const std::vector<std::string>& parts, std::size_t& sent)
{
    for (; sent < parts.size(); ++sent) {
        send(parts[sent]);
    }
}

void Transport::finishRun(connection::Clock::time_point /*deadline*/) {}

std::vector<Transport::Answer> Transport::answers(connection::Clock::time_point /*deadline*/)
{
    return {};
}

} // namespace savers::syslog::framing
