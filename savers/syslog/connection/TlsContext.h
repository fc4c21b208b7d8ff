#pragma once

#include "savers/syslog/destination/Destination.h"
#include "savers/syslog/destination/DestinationSettings.h"

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace savers::syslog::connection {

// What every TLS connection to one destination shares: the authorities to trust or the
// pinned fingerprints, the client's certificate, TLS 1.2 at least, and the name or address
// the server's certificate must carry. Every file is read here, once, in the factory.
class TlsContext {
public:
    using Connection = std::unique_ptr<SSL, decltype(&SSL_free)>;

    // Throws std::runtime_error naming the destination and the file or setting at fault;
    // an error about a key names its file, never its contents.
    explicit TlsContext(const destination::Destination& destination);
    ~TlsContext() = default;
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    TlsContext(TlsContext&&) = delete;
    TlsContext& operator=(TlsContext&&) = delete;

    // What a connection's socket BIO writes to: the socket, and the bytes of records handed
    // to its kernel so far, to be held against what the peer's TCP has acknowledged.
    struct SocketBio {
        int fd = -1;
        std::uint64_t written = 0;
    };

    // A connection's SSL object on the socket *socket (which must outlive it), set to check the
    // server's name or address (unless pinned) and to send the name, never an address, as
    // SNI. *recordSeen is set when a session ticket arrives on it.
    [[nodiscard]] Connection newConnection(SocketBio* socket, bool* recordSeen) const;

    [[nodiscard]] const std::string& serverName() const { return name; }
    [[nodiscard]] bool pinned() const { return !pins.empty(); }
    // The certificate's SHA-256 fingerprint as openssl x509 -fingerprint prints it.
    static std::string fingerprintOf(X509* certificate);

private:
    // Each takes PEM text read by kit::net::readSettingFile; false with OpenSSL's reason queued.
    bool loadAuthorities(const std::string& pem);
    bool useChain(const std::string& pem);
    bool useKey(const std::string& pem);

    static int verifyPinned(X509_STORE_CTX* store, void* context);
    static int ticketArrived(SSL* connection, SSL_SESSION* session);

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context{nullptr, &SSL_CTX_free};
    // Socket I/O with send(MSG_NOSIGNAL): OpenSSL's own socket BIO writes with write(2),
    // and a server that has gone would raise SIGPIPE.
    std::unique_ptr<BIO_METHOD, decltype(&BIO_meth_free)> socketMethod{nullptr, &BIO_meth_free};
    std::string name;     // name= or the host
    bool address = false; // name is an IP address
    std::vector<destination::DestinationSettings::Fingerprint> pins;
};

} // namespace savers::syslog::connection
