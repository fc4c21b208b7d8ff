#include "savers/syslog/connection/TlsStream.h"

#include "kit/CString.h"
#include "kit/ErrorText.h"
#include "kit/SystemCalls.h"
#include "kit/saver/OpenSslReason.h"
#include "kit/saver/PeerName.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace savers::syslog::connection {

namespace {

const std::size_t readSize = 4096;

} // namespace

TlsStream::TlsStream(kit::net::Socket connected, const TlsContext& context,
                     Clock::time_point deadline, std::chrono::milliseconds limit)
    : socket(std::move(connected)), bio{socket.descriptor(), 0}, fd(bio.fd),
      connection(context.newConnection(&bio, &recordSeen))
{
    SSL_set_mode(connection.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    handshake(context, deadline);
    awaitFirstRecord(Clock::now() + limit);
}

TlsStream::~TlsStream()
{
    // Closing a socket with bytes unread (a late session ticket) resets the connection,
    // and a server may then drop what it has received and not yet read: read them first.
    readable();
    if (!broken.empty() || !unsent.empty() || resetting) {
        // Given up, or ending inside a record: reset, so that nothing of it goes out late.
        socket.reset();
        return;
    }
    if (!ended) {
        ERR_clear_error();
        SSL_shutdown(connection.get()); // one try: whatever the socket takes at once
        ERR_clear_error();
    }
}

void TlsStream::handshake(const TlsContext& context, Clock::time_point deadline)
{
    for (;;) {
        ERR_clear_error();
        const int result = SSL_connect(connection.get());
        if (result == 1) {
            return;
        }
        const int error = SSL_get_error(connection.get(), result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!waitFor(error, deadline)) {
                fail("TLS handshake: no answer from the server within the time limit");
            }
            continue;
        }
        fail("TLS handshake failed: " + handshakeFailure(context, error));
    }
}

std::string TlsStream::handshakeFailure(const TlsContext& context, int sslError) const
{
    const long result = SSL_get_verify_result(connection.get());
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(connection.get());
    X509* leaf = sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
    if (result != X509_V_OK && leaf != nullptr) {
        ERR_clear_error();
        if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH) {
            return kit::saver::peerNameRefusal(leaf, context.serverName()) +
                   " (name=NAME sets the name to expect)";
        }
        if (context.pinned()) {
            return "the server's certificate, " + TlsContext::fingerprintOf(leaf) +
                   ", is not one pinned by fingerprint=";
        }
        std::string reason = std::string("the server's certificate is refused: ") +
                             X509_verify_cert_error_string(result);
        if (result == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
            result == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
            result == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
            result == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT) {
            reason += " (ca=FILE names the authority to trust; fingerprint= pins a certificate)";
        }
        return reason;
    }
    if (sslError == SSL_ERROR_ZERO_RETURN ||
        (sslError == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
        const int number = errno;
        ERR_clear_error();
        return number != 0 && sslError == SSL_ERROR_SYSCALL
                   ? kit::errorText(number)
                   : "the server closed the connection (is it a TLS port?)";
    }
    const int reason = ERR_GET_REASON(ERR_peek_error());
    if (reason == SSL_R_WRONG_VERSION_NUMBER) {
        ERR_clear_error();
        return "the server's answer is not TLS (is this port a TLS port?)";
    }
    // The server's alert, or OpenSSL's own refusal, when the server speaks only TLS 1.0 or 1.1.
    if (reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION || reason == SSL_R_UNSUPPORTED_PROTOCOL ||
        reason == SSL_R_NO_PROTOCOLS_AVAILABLE) {
        return kit::saver::openSslReason() +
               " (the server offers only a TLS version older than 1.2; this "
               "program needs TLS 1.2 or later)";
    }
    return kit::saver::openSslReason();
}

void TlsStream::awaitFirstRecord(Clock::time_point deadline)
{
    // Under TLS 1.2 the handshake itself carries the server's verdict on the client.
    if (SSL_version(connection.get()) != TLS1_3_VERSION) {
        return;
    }
    for (;;) {
        const Step step = readOnce();
        if (step == Step::Closed) {
            fail(broken.empty() ? "the server closed the connection after the TLS handshake"
                                : "the server refused the connection: " + broken);
        }
        if (recordSeen || !pending.empty()) {
            return;
        }
        if (!waitFor(want, deadline)) {
            return; // a server that sends no ticket, and no alert either
        }
    }
}

TlsStream::Step TlsStream::readOnce()
{
    std::array<char, readSize> buffer{};
    ERR_clear_error();
    errno = 0;
    const int count = SSL_read(connection.get(), buffer.data(), static_cast<int>(buffer.size()));
    if (count > 0) {
        pending.append(buffer.data(), static_cast<std::size_t>(count));
        return Step::Data;
    }
    const int error = SSL_get_error(connection.get(), count);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        want = error;
        return Step::Wait;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
        ended = true;
    } else if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        const int number = errno;
        if (number == 0) {
            ended = true;
        } else {
            broken = kit::errorText(number);
        }
    } else {
        broken = kit::saver::openSslReason();
    }
    ERR_clear_error();
    return Step::Closed;
}

bool TlsStream::waitFor(int sslError, Clock::time_point deadline) const
{
    const short events = sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    if (events == POLLIN) {
        // Without this the server's session tickets go unacknowledged for the kernel's
        // delayed-ACK time, and a server using Nagle's algorithm holds its next answer
        // (RELP's "rsp" to "open") until then: 40 ms on a new connection. The kernel drops
        // the setting again by itself, so it is renewed before each wait.
        const int yes = 1;
        kit::sys().setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &yes, sizeof yes);
    }
    if (events == POLLOUT) {
        socket.mindPeerWindow(); // a full server keeps its connection
    }
    // A failed poll counts as ready: the next call reports what is wrong.
    return kit::net::waitFor(fd, events, deadline) != 0;
}

void TlsStream::sendAll(const std::string& data, Clock::time_point deadline)
{
    if (queuedBehindStall(unsent, data, deadline)) {
        return;
    }
    // Written from where it lies; only what the connection would not take is kept, from the
    // start of the write that must be repeated.
    const std::size_t done = write(data.data(), data.size(), deadline);
    if (done < data.size()) {
        unsent = data.substr(done);
        socket.stalled("cannot send: the server takes nothing (time limit passed)");
    }
}

void TlsStream::nudge()
{
    // Nagle's algorithm stays on until a drain waits for the server: a Save's record then
    // costs one copy into the socket, where with it off each record crossed the loopback in
    // the call (five times the cost of a 100-byte Save). Turned off here, it sends at once
    // what it holds, and so whatever follows on this connection.
    sendAtOnce(fd);
    // Only on a connection whose writes are all whole: a record half written must be
    // finished with the same bytes first.
    if (!broken.empty() || !unsent.empty() || SSL_version(connection.get()) < TLS1_3_VERSION) {
        return;
    }
    ERR_clear_error();
    if (SSL_key_update(connection.get(), SSL_KEY_UPDATE_NOT_REQUESTED) == 1) {
        // Written now where the socket takes it, else ahead of the next write.
        SSL_do_handshake(connection.get());
    }
    ERR_clear_error();
}

void TlsStream::resume(Clock::time_point deadline)
{
    const std::size_t done = write(unsent.data(), unsent.size(), deadline);
    unsent.erase(0, done);
    if (!unsent.empty()) {
        socket.stalled("cannot send: the server takes nothing (time limit passed)");
    }
}

std::size_t TlsStream::write(const char* data, std::size_t size, Clock::time_point deadline)
{
    if (!broken.empty()) {
        fail("connection lost: " + broken);
    }
    // A write that must wait is repeated with the same bytes first (OpenSSL has made its
    // record already); the buffer may move meanwhile, as the connection's mode allows.
    std::size_t done = 0;
    while (done < size) {
        ERR_clear_error();
        errno = 0;
        const int count =
            SSL_write(connection.get(), data + done,
                      static_cast<int>(std::min<std::size_t>(size - done, std::size_t{1} << 30U)));
        if (count > 0) {
            done += static_cast<std::size_t>(count);
            continue;
        }
        const int error = SSL_get_error(connection.get(), count);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!waitFor(error, deadline)) {
                return done;
            }
            continue;
        }
        const int number = errno;
        broken = error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && number != 0
                     ? kit::errorText(number)
                     : kit::saver::openSslReason();
        ERR_clear_error();
        fail("cannot send: " + broken);
    }
    return done;
}

std::size_t TlsStream::receive(char* buffer, std::size_t size, Clock::time_point deadline)
{
    for (;;) {
        if (!pending.empty()) {
            const std::size_t count = std::min(size, pending.size());
            std::memcpy(buffer, pending.data(), count);
            pending.erase(0, count);
            return count;
        }
        if (ended) {
            return 0;
        }
        if (!broken.empty()) {
            fail("connection lost: " + broken);
        }
        if (readOnce() == Step::Wait && !waitFor(want, deadline)) {
            fail("no answer from the server within the time limit");
        }
    }
}

bool TlsStream::readable()
{
    for (;;) {
        if (!pending.empty() || ended || !broken.empty()) {
            return true;
        }
        pollfd entry{fd, POLLIN, 0};
        if (SSL_has_pending(connection.get()) == 0 && kit::sys().poll(&entry, 1, 0) <= 0) {
            return false;
        }
        // Records without data (session tickets) or half a record leave nothing for the
        // caller: the loop then asks the socket again.
        if (readOnce() == Step::Wait && want == SSL_ERROR_WANT_WRITE) {
            return false;
        }
    }
}

} // namespace savers::syslog::connection
