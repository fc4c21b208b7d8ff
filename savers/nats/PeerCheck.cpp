#include "savers/nats/PeerCheck.h"

#include "kit/CString.h"
#include "kit/net/Socket.h"
#include "kit/saver/PeerName.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace savers::nats {

namespace {

// A server's INFO is a line of JSON; one this long is no NATS server's.
const std::size_t greetingLimit = 65536;
const std::size_t readSize = 4096;
const std::string infoVerb = "INFO ";

// The server's INFO line, read whole before the handshake; false when it does not come.
bool greeted(const kit::net::Socket& socket, kit::net::Clock::time_point deadline)
{
    std::string greeting;
    std::array<char, readSize> buffer{};
    while (greeting.find("\r\n") == std::string::npos) {
        if (greeting.size() > greetingLimit) {
            return false;
        }
        std::size_t count = 0;
        try {
            count = socket.receive(buffer.data(), buffer.size(), deadline);
        } catch (const std::runtime_error&) {
            return false;
        }
        if (count == 0) {
            return false;
        }
        greeting.append(buffer.data(), count);
    }
    return greeting.compare(0, infoVerb.size(), infoVerb) == 0;
}

// The server's certificate from a handshake that trusts nothing and checks nothing: only
// its names are looked at here, and libnats verifies the chain on its own connection. A
// server that wants a client's certificate has shown its own before it refuses.
std::unique_ptr<X509, decltype(&X509_free)> certificateOf(const kit::net::Socket& socket,
                                                          const std::string& expected,
                                                          kit::net::Clock::time_point deadline)
{
    std::unique_ptr<X509, decltype(&X509_free)> none(nullptr, &X509_free);
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(
        SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
        ERR_clear_error();
        return none;
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    const std::unique_ptr<SSL, decltype(&SSL_free)> connection(SSL_new(context.get()), &SSL_free);
    if (!connection || SSL_set_fd(connection.get(), socket.descriptor()) != 1) {
        ERR_clear_error();
        return none;
    }
    if (!kit::net::isAddress(expected)) {
        // SSL_set_tlsext_host_name, without the C cast of its macro, as libnats sends it.
        SSL_ctrl(connection.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(kit::cString(expected, "the name to check")));
    }
    for (;;) {
        const int result = SSL_connect(connection.get());
        if (result == 1) {
            break;
        }
        const int error = SSL_get_error(connection.get(), result);
        short events = 0;
        if (error == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (error == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        }
        if (events == 0 || kit::net::waitFor(socket.descriptor(), events, deadline) == 0) {
            break;
        }
    }
    ERR_clear_error();
    return {SSL_get1_peer_certificate(connection.get()), &X509_free};
}

} // namespace

std::string peerRefusal(const kit::net::SocketAddress& address, const std::string& expected,
                        kit::net::Clock::time_point deadline)
{
    int error = 0;
    std::string why;
    const kit::net::Socket socket =
        kit::net::Socket::attempt(address, "nats " + address.text(), deadline, error, why);
    if (!socket.isOpen() || !greeted(socket, deadline)) {
        return {};
    }
    const auto certificate = certificateOf(socket, expected, deadline);
    if (!certificate || kit::saver::namesPeer(certificate.get(), expected)) {
        return {};
    }
    // What libnats asks of OpenSSL: a name (an address is checked as one already), no
    // partial wildcard, and the CN when no DNS name is listed.
    const bool libnatsTakesIt = !kit::net::isAddress(expected) &&
                                X509_check_host(certificate.get(), expected.data(), expected.size(),
                                                X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
    ERR_clear_error();
    return libnatsTakesIt ? kit::saver::peerNameRefusal(certificate.get(), expected) : "";
}

} // namespace savers::nats
