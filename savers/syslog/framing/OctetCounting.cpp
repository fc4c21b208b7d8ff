#include "OctetCounting.h"

#include <utility>

namespace syslogsaver::framing {

OctetCountingSession::OctetCountingSession(std::unique_ptr<connection::ByteStream> stream,
                                           std::chrono::milliseconds limit)
    : stream(std::move(stream)), limit(limit)
{
}

bool OctetCountingSession::usable()
{
    return !stream->readable();
}

void OctetCountingSession::send(const std::string& message)
{
    stream->sendAll(std::to_string(message.size()) + " " + message,
                    connection::Clock::now() + limit);
}

} // namespace syslogsaver::framing
