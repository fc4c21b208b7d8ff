#pragma once

#include "savers/syslog/connection/ByteStream.h"
#include "savers/syslog/framing/SessionTransport.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace savers::syslog::framing {

// RFC 6587 octet counting, "LENGTH SP MESSAGE", on a stream: over TCP for tcp://, over TLS
// for tls:// (RFC 5425). The kernel takes a message into its buffer before the server has it,
// so a message sent just as the server goes is lost unseen.
class OctetCountingSession {
public:
    OctetCountingSession(std::unique_ptr<connection::ByteStream> stream,
                         std::chrono::milliseconds limit);

    // A syslog server sends nothing on this connection: anything readable (a close, an
    // alert, data) means it is done with. TLS session tickets are read and change nothing.
    [[nodiscard]] bool usable();
    // A send that stalls throws kit::net::Stalled; the next one finishes that frame first,
    // and when it is for the same message (the retry) sends nothing more.
    void send(const std::string& message);
    // A message's parts from parts[sent] on, their frames in one write (one TLS record for as
    // much as a record holds); as send(), a retry after a stall finishes them and sends
    // nothing more. Once they are all with the connection, sent is parts.size().
    void sendParts(const std::vector<std::string>& parts, std::size_t& sent);

    // The spool's way: the messages' frames back to back in one write. A write that stalls
    // leaves the rest queued (stalled() says so), which finishRun() sends, or throws
    // kit::net::Stalled again.
    std::vector<std::uint64_t> sendRun(const std::vector<std::string>& messages,
                                       connection::Clock::time_point deadline);
    void finishRun(connection::Clock::time_point deadline);
    [[nodiscard]] bool stalled() const { return bytes->stalled(); }

    // The server's TCP is the only one to say a message arrived.
    static constexpr bool answersNothing = true;
    [[nodiscard]] const connection::ByteStream& stream() const { return *bytes; }
    void nudge() { bytes->nudge(); }
    void resetOnClose() noexcept { bytes->resetOnClose(); }

private:
    void sendFrames(std::string frames);

    std::unique_ptr<connection::ByteStream> bytes;
    std::chrono::milliseconds limit;
    std::string stalledFrame; // the frame a stalled send began
};

using OctetCountingTransport = SessionTransport<OctetCountingSession>;

} // namespace savers::syslog::framing
