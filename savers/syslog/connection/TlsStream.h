#pragma once

#include "kit/net/Socket.h"
#include "savers/syslog/connection/ByteStream.h"
#include "savers/syslog/connection/TlsContext.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace savers::syslog::connection {

// One TLS connection to a syslog server over a non-blocking socket, every step under poll.
// Nothing of a message is sent before the server's certificate has been checked.
class TlsStream final : public ByteStream {
public:
    // Makes the handshake on a connected socket before the deadline. Under TLS 1.3 a
    // server that refuses the client says so only after the handshake, in an alert, so
    // this then waits (at most limit) for the server's first record: a session ticket
    // means accepted. A server that sends none in that time is taken as accepting.
    // Throws std::runtime_error "syslog <name>: ..." with the reason.
    TlsStream(kit::net::Socket connected, const TlsContext& context, Clock::time_point deadline,
              std::chrono::milliseconds limit);
    // Sends a close_notify if the socket takes it at once, and closes.
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    TlsStream(TlsStream&&) = delete;
    TlsStream& operator=(TlsStream&&) = delete;

    void sendAll(const std::string& data, Clock::time_point deadline) override;
    [[nodiscard]] bool stalled() const override { return !unsent.empty(); }
    [[nodiscard]] std::uint64_t written() const override { return bio.written; }
    [[nodiscard]] std::uint64_t unacknowledged() const override { return socket.unacknowledged(); }
    void resetOnClose() noexcept override { resetting = true; }
    void nudge() override;
    void resume(Clock::time_point deadline) override;
    std::size_t receive(char* buffer, std::size_t size, Clock::time_point deadline) override;
    // Reads the records that have arrived (session tickets among them) without waiting;
    // true only for application data, the end of the stream (a close_notify, the socket's
    // end) or an error such as an alert.
    bool readable() override;
    [[noreturn]] void fail(const std::string& what) const override { socket.fail(what); }

private:
    enum class Step { Data, Wait, Closed };

    void handshake(const TlsContext& context, Clock::time_point deadline);
    void awaitFirstRecord(Clock::time_point deadline);
    // Writes size bytes of data until all are taken or the deadline passes; returns how many
    // were taken. Throws when the connection fails.
    std::size_t write(const char* data, std::size_t size, Clock::time_point deadline);
    // One SSL_read: what arrived goes to pending; Wait leaves in want what to poll for.
    Step readOnce();
    // Polls for what the last call asked for; false when the deadline passes first.
    [[nodiscard]] bool waitFor(int sslError, Clock::time_point deadline) const;
    [[nodiscard]] std::string handshakeFailure(const TlsContext& context, int sslError) const;

    kit::net::Socket socket;
    TlsContext::SocketBio bio; // the socket's descriptor and the bytes written, for the BIO
    int fd = -1;
    bool resetting = false;
    TlsContext::Connection connection;
    bool recordSeen = false;
    std::string pending; // application data read and not yet taken
    std::string unsent;  // of a stalled sendAll
    bool ended = false;  // close_notify or the end of the stream
    std::string broken;  // why the connection failed, once it has
    int want = 0;        // SSL_ERROR_WANT_READ or _WRITE after readOnce's Wait
};

} // namespace savers::syslog::connection
