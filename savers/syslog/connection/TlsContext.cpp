#include "TlsContext.h"

#include "Destination.h"
#include "ErrorText.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace {

// OpenSSL's reason for the oldest error in this thread's queue, and the queue emptied.
std::string openSslReason()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "no reason given";
    }
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "error " + std::to_string(code);
}

// A pass-phrase callback that gives none: without it OpenSSL would ask on the terminal and
// take the user's typing; this way an encrypted key fails to load, with its file named.
int noPassPhrase(char* /*buffer*/, int /*size*/, int /*purpose*/, void* /*data*/)
{
    return 0;
}

int socketWrite(BIO* bio, const char* data, int size)
{
    const int fd = *static_cast<const int*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t count = send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(count);
}

int socketRead(BIO* bio, char* data, int size)
{
    const int fd = *static_cast<const int*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t count = recv(fd, data, static_cast<std::size_t>(size), 0);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_read(bio);
    }
    return static_cast<int>(count);
}

long socketControl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/)
{
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

bool isAddress(const std::string& text)
{
    // A zone ("fe80::1%lo") names an interface; the certificate holds the address alone.
    const std::string bare = text.substr(0, text.find('%'));
    std::array<unsigned char, sizeof(in6_addr)> bytes{};
    return inet_pton(AF_INET, bare.c_str(), bytes.data()) == 1 ||
           inet_pton(AF_INET6, bare.c_str(), bytes.data()) == 1;
}

} // namespace

TlsContext::TlsContext(const Destination& destination)
    : name(destination.settings.name.empty() ? destination.host : destination.settings.name),
      address(isAddress(name)), pins(destination.settings.fingerprints)
{
    const DestinationSettings& settings = destination.settings;
    const std::string where = "syslog destination " + destination.name() + ": ";
    auto fail = [&where](const std::string& what) { throw std::runtime_error(where + what); };
    // Says why a file cannot be read before OpenSSL tries: its own reasons rarely do.
    auto mustRead = [&fail](const std::string& path, const std::string& setting) {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) {
            fail("cannot read " + setting + "=" + path + ": " + kit::errorText(errno));
        }
        std::fclose(file);
    };

    ERR_clear_error();
    context.reset(SSL_CTX_new(TLS_client_method()));
    socketMethod.reset(
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket"));
    if (!context || !socketMethod ||
        SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        BIO_meth_set_write(socketMethod.get(), &socketWrite) != 1 ||
        BIO_meth_set_read(socketMethod.get(), &socketRead) != 1 ||
        BIO_meth_set_ctrl(socketMethod.get(), &socketControl) != 1) {
        fail("cannot set up TLS: " + openSslReason());
    }
    // The end of the stream without a close_notify counts as a close: syslog servers do that.
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_default_passwd_cb(context.get(), &noPassPhrase);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    if (!pins.empty()) {
        SSL_CTX_set_cert_verify_callback(context.get(), &TlsContext::verifyPinned, &pins);
    } else if (!settings.ca.empty()) {
        mustRead(settings.ca, "ca");
        if (SSL_CTX_load_verify_locations(context.get(), settings.ca.c_str(), nullptr) != 1) {
            fail("ca=" + settings.ca + " holds no PEM certificate: " + openSslReason());
        }
    } else if (SSL_CTX_set_default_verify_paths(context.get()) != 1) {
        fail("cannot load the system's trust store: " + openSslReason());
    }
    if (!settings.cert.empty()) {
        mustRead(settings.cert, "cert");
        mustRead(settings.key, "key");
        if (SSL_CTX_use_certificate_chain_file(context.get(), settings.cert.c_str()) != 1) {
            fail("cert=" + settings.cert + " holds no PEM certificate: " + openSslReason());
        }
        if (SSL_CTX_use_PrivateKey_file(context.get(), settings.key.c_str(), SSL_FILETYPE_PEM) !=
            1) {
            // OpenSSL compares a key with the certificate already loaded as it loads it.
            const unsigned long code = ERR_peek_last_error();
            if (ERR_GET_LIB(code) == ERR_LIB_X509 &&
                (ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH ||
                 ERR_GET_REASON(code) == X509_R_KEY_TYPE_MISMATCH)) {
                ERR_clear_error();
                fail("key=" + settings.key + " is not the key of cert=" + settings.cert);
            }
            fail("key=" + settings.key +
                 " holds no usable private key (it must be PEM and not encrypted): " +
                 openSslReason());
        }
        if (SSL_CTX_check_private_key(context.get()) != 1) {
            ERR_clear_error();
            fail("key=" + settings.key + " is not the key of cert=" + settings.cert);
        }
    }
    // The client keeps no sessions; the callback only tells that the server's first record
    // after the handshake, a session ticket, has come.
    SSL_CTX_set_session_cache_mode(context.get(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context.get(), &TlsContext::ticketArrived);
}

TlsContext::Connection TlsContext::newConnection(int* fd, bool* recordSeen) const
{
    ERR_clear_error();
    Connection connection(SSL_new(context.get()), &SSL_free);
    BIO* bio = BIO_new(socketMethod.get());
    if (!connection || bio == nullptr) {
        BIO_free(bio);
        throw std::runtime_error("cannot set up a TLS connection: " + openSslReason());
    }
    BIO_set_data(bio, fd);
    BIO_set_init(bio, 1);
    SSL_set_bio(connection.get(), bio, bio);
    SSL_set_ex_data(connection.get(), 0, recordSeen); // SSL_set_app_data, without its C cast
    bool ready = true;
    if (!address) {
        // SSL_set_tlsext_host_name, without the C cast of its macro; OpenSSL copies the name.
        ready = SSL_ctrl(connection.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                         const_cast<char*>(name.c_str())) == 1;
    }
    if (pins.empty()) {
        if (address) {
            ready =
                ready && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection.get()),
                                                       name.substr(0, name.find('%')).c_str()) == 1;
        } else {
            SSL_set_hostflags(connection.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            ready = ready && SSL_set1_host(connection.get(), name.c_str()) == 1;
        }
    }
    if (!ready) {
        throw std::runtime_error("cannot set up a TLS connection for \"" + name +
                                 "\": " + openSslReason());
    }
    return connection;
}

std::string TlsContext::fingerprintOf(X509* certificate)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest.data(), &length) != 1) {
        ERR_clear_error();
        return "(none)";
    }
    std::string text = "SHA256:";
    const char* const hex = "0123456789ABCDEF";
    for (unsigned int index = 0; index < length; ++index) {
        if (index > 0) {
            text += ':';
        }
        const unsigned int byte = digest.at(index);
        const unsigned int hexBase = 16;
        text += hex[byte / hexBase];
        text += hex[byte % hexBase];
    }
    return text;
}

int TlsContext::verifyPinned(X509_STORE_CTX* store, void* context)
{
    const auto* pins = static_cast<const std::vector<DestinationSettings::Fingerprint>*>(context);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    DestinationSettings::Fingerprint digest{};
    unsigned int length = 0;
    if (leaf != nullptr && X509_digest(leaf, EVP_sha256(), digest.data(), &length) == 1 &&
        length == digest.size()) {
        for (const auto& pin : *pins) {
            if (pin == digest) {
                return 1;
            }
        }
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

int TlsContext::ticketArrived(SSL* connection, SSL_SESSION* /*session*/)
{
    auto* seen = static_cast<bool*>(SSL_get_ex_data(connection, 0));
    if (seen != nullptr) {
        *seen = true;
    }
    return 0; // the session is not kept
}
