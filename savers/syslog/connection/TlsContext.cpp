/*
 * Builds the TLS client settings of one destination and makes connections from them. The
 * constructor loads the trust (pinned fingerprints, else a ca= file, else the system's store) and
 * then the client's certificate and key, throwing with the destination's name at the first thing
 * that fails. newConnection joins an SSL to the caller's socket through a BIO whose callbacks make
 * the system calls and count the bytes written. During the handshake the peer is judged either by
 * verifyPinned or by OpenSSL's chain check with the expected name, and ticketArrived raises a flag
 * the caller handed in.
 */
#include "savers/syslog/connection/TlsContext.h"

#include "kit/net/SocketAddress.h"

#include "kit/CString.h"
#include "kit/ErrorText.h"
#include "kit/SystemCalls.h"
#include "kit/net/SettingFile.h"
#include "kit/saver/OpenSslReason.h"
#include "kit/saver/PeerName.h"
#include "savers/syslog/destination/Destination.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace savers::syslog::connection {

using destination::Destination;
using destination::DestinationSettings;

namespace {

// A pass-phrase callback that gives none: without it OpenSSL would ask on the terminal and
// take the user's typing; this way an encrypted key fails to load, with its file named.
int noPassPhrase(char* /*buffer*/, int /*size*/, int /*purpose*/, void* /*data*/)
{
    return 0;
}

// OpenSSL's way to the socket for writing. MSG_NOSIGNAL makes a connection closed by the peer an
// EPIPE error instead of a SIGPIPE, which would end the process.
int socketWrite(BIO* bio, const char* data, int size)
{
    auto* socket = static_cast<TlsContext::SocketBio*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t count =
        kit::sys().send(socket->fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        // The retry flag tells OpenSSL that the socket is merely busy, so the operation can be
        // repeated; a -1 without it counts as a broken connection.
        BIO_set_retry_write(bio);
    }
    if (count > 0) {
        // Counts what the kernel took, not what was asked: a send of 1000 bytes that takes 600
        // adds 600. These are bytes of TLS records, the handshake's included, so the figure is
        // larger than the plain text sent.
        socket->written += static_cast<std::uint64_t>(count);
    }
    return static_cast<int>(count);
}

int socketRead(BIO* bio, char* data, int size)
{
    const int fd = static_cast<const TlsContext::SocketBio*>(BIO_get_data(bio))->fd;
    BIO_clear_retry_flags(bio);
    const ssize_t count = kit::sys().recv(fd, data, static_cast<std::size_t>(size), 0);
    // An end of the stream is a count of 0 and sets no retry flag, so OpenSSL does not mistake it
    // for a wait.
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_read(bio);
    }
    return static_cast<int>(count);
}

long socketControl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/)
{
    // OpenSSL flushes the BIO during the handshake and cannot go on unless that succeeds. Nothing
    // is buffered here, so there is nothing to do but say 1; other commands get 0, for not
    // supported.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// A read-only BIO over bytes already read through a checked descriptor: OpenSSL is never
// given a path, which it would open again, past the check.
Bio memoryOf(const std::string& bytes)
{
    // The BIO reads the string's own memory without copying it, so bytes must outlive the BIO.
    return {BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), &BIO_free};
}

// Whether OpenSSL's last error is PEM's "no start line": after a certificate, the end of a
// list of them and no fault, so it is cleared.
bool endOfPem()
{
    const unsigned long code = ERR_peek_last_error();
    // The error is only peeked at: any other one stays queued for the caller's message.
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return true;
    }
    return false;
}

} // namespace

TlsContext::TlsContext(const Destination& destination)
    : name(destination.settings.name.empty() ? destination.host : destination.settings.name),
      address(kit::net::isAddress(name)), pins(destination.settings.fingerprints)
{
    const DestinationSettings& settings = destination.settings;
    const std::string where = "syslog destination " + destination.name() + ": ";
    // Throws every time, so no code after a call to it runs.
    auto fail = [&where](const std::string& what) { throw std::runtime_error(where + what); };
    auto read = [&fail](const std::string& path, const std::string& setting) {
        try {
            return kit::net::readSettingFile(path, setting);
        } catch (const std::runtime_error& error) {
            fail(error.what());
        }
        // Not reached, since fail throws, but the lambda needs a value to return on this path.
        return std::string();
    };
    // Drops errors left by earlier OpenSSL calls on this thread, which openSslReason would
    // otherwise report as the cause of a failure here.
    ERR_clear_error();
    context.reset(SSL_CTX_new(TLS_client_method()));
    socketMethod.reset(
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket"));
    if (!context || !socketMethod ||
        SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        BIO_meth_set_write(socketMethod.get(), &socketWrite) != 1 ||
        BIO_meth_set_read(socketMethod.get(), &socketRead) != 1 ||
        BIO_meth_set_ctrl(socketMethod.get(), &socketControl) != 1) {
        fail("cannot set up TLS: " + kit::saver::openSslReason());
    }
    // The end of the stream without a close_notify counts as a close: syslog servers do that.
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_default_passwd_cb(context.get(), &noPassPhrase);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // Pins take the place of the authorities: with any given, ca= is not read and the system's
    // store is not loaded.
    if (!pins.empty()) {
        // OpenSSL keeps the pointer to pins, so this object must stay where it is as long as the
        // context is in use.
        SSL_CTX_set_cert_verify_callback(context.get(), &TlsContext::verifyPinned, &pins);
    } else if (!settings.ca.empty()) {
        const std::string pem = read(settings.ca, "ca=");
        if (!loadAuthorities(pem)) {
            fail("ca=" + settings.ca + " holds no PEM certificate: " + kit::saver::openSslReason());
        }
    } else if (SSL_CTX_set_default_verify_paths(context.get()) != 1) {
        fail("cannot load the system's trust store: " + kit::saver::openSslReason());
    }
    if (!settings.cert.empty()) {
        const std::string chain = read(settings.cert, "cert=");
        // Declared before its wiper, so the wiper runs first, while the string still exists, and
        // also when fail throws below.
        std::string key = read(settings.key, "key=");
        // The key's bytes are not left in freed memory once OpenSSL has its own copy.
        const std::unique_ptr<std::string, void (*)(std::string*)> wipe(
            &key, [](std::string* text) { OPENSSL_cleanse(text->data(), text->size()); });
        if (!useChain(chain)) {
            fail("cert=" + settings.cert +
                 " holds no PEM certificate: " + kit::saver::openSslReason());
        }
        if (!useKey(key)) {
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
                 kit::saver::openSslReason());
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
    // OpenSSL calls this only while the client cache mode is on, which is why that mode is set
    // although no session is stored.
    SSL_CTX_sess_set_new_cb(context.get(), &TlsContext::ticketArrived);
}

// Reads certificates until none is left. Two good ones followed by a damaged block give false,
// because the last error is then not the end of the list; an empty file gives false too, with its
// error left queued for the message.
bool TlsContext::loadAuthorities(const std::string& pem)
{
    const Bio in = memoryOf(pem);
    if (!in) {
        return false;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(context.get());
    int loaded = 0;
    for (;;) {
        Certificate authority(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
        if (!authority) {
            return loaded > 0 && endOfPem();
        }
        // The store takes its own reference, so authority still frees the one held here.
        if (X509_STORE_add_cert(store, authority.get()) != 1) {
            return false;
        }
        ++loaded;
    }
}

// The first certificate in the file is the client's own and the rest are sent with it as its
// chain, in the file's order. A file with just the first is fine: the loop's first read finds the
// end and returns true.
bool TlsContext::useChain(const std::string& pem)
{
    const Bio in = memoryOf(pem);
    if (!in) {
        return false;
    }
    const Certificate leaf(PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!leaf || SSL_CTX_use_certificate(context.get(), leaf.get()) != 1 ||
        SSL_CTX_clear_chain_certs(context.get()) != 1) {
        return false;
    }
    for (;;) {
        Certificate link(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
        if (!link) {
            return endOfPem();
        }
        // add0 takes the certificate over when it succeeds.
        if (SSL_CTX_add0_chain_cert(context.get(), link.get()) != 1) {
            return false;
        }
        static_cast<void>(link.release());
    }
}

bool TlsContext::useKey(const std::string& pem)
{
    const Bio in = memoryOf(pem);
    if (!in) {
        return false;
    }
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, &noPassPhrase, nullptr), &EVP_PKEY_free);
    // The context takes its own reference to the key, so the one held here is freed on return.
    return key && SSL_CTX_use_PrivateKey(context.get(), key.get()) == 1;
}

// The connection keeps both raw pointers: the BIO callbacks use socket and ticketArrived writes
// through recordSeen. What they point to must outlive the connection.
TlsContext::Connection TlsContext::newConnection(SocketBio* socket, bool* recordSeen) const
{
    ERR_clear_error();
    Connection connection(SSL_new(context.get()), &SSL_free);
    BIO* bio = BIO_new(socketMethod.get());
    if (!connection || bio == nullptr) {
        // Either of the two may have failed; BIO_free accepts null, and connection frees itself.
        BIO_free(bio);
        throw std::runtime_error("cannot set up a TLS connection: " + kit::saver::openSslReason());
    }
    BIO_set_data(bio, socket);
    // A BIO of a custom method starts out uninitialised, and OpenSSL refuses to read or write
    // through it until this is set.
    BIO_set_init(bio, 1);
    // One BIO serves both directions and the connection now owns it, so the throws below need not
    // free it.
    SSL_set_bio(connection.get(), bio, bio);
    SSL_set_ex_data(connection.get(), 0, recordSeen); // SSL_set_app_data, without its C cast
    // Server name indication carries host names, not IP addresses, so an address is not sent.
    if (!address) {
        // SSL_set_tlsext_host_name, without the C cast of its macro; OpenSSL copies the name.
        if (SSL_ctrl(connection.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(kit::cString(name, "the name to check"))) != 1) {
            throw std::runtime_error("cannot set up a TLS connection for " + kit::quoted(name) +
                                     ": " + kit::saver::openSslReason());
        }
    }
    // With pins the certificate's digest alone decides, and the name in it is not compared.
    if (pins.empty()) {
        kit::saver::expectPeerName(connection.get(), name);
    }
    return connection;
}

// Gives the SHA-256 digest in the form "SHA256:0A:FF:...", two capital hex digits a byte with
// colons between them, or "(none)" when it cannot be computed.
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
        // The high half comes first: a byte of 167 gives 167 / 16 = 10, an A, then 167 % 16 = 7,
        // so "A7".
        text += hex[byte / hexBase];
        text += hex[byte % hexBase];
    }
    return text;
}

// Runs in place of OpenSSL's own chain check, so issuer and expiry play no part: the server's own
// certificate passes when its SHA-256 digest equals one of the pins.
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
    // Names the reason for the failed handshake; the 0 returned makes OpenSSL end it, as
    // SSL_VERIFY_PEER is set.
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

int TlsContext::ticketArrived(SSL* connection, SSL_SESSION* /*session*/)
{
    auto* seen = static_cast<bool*>(SSL_get_ex_data(connection, 0));
    // A caller that passed no flag to newConnection is not told.
    if (seen != nullptr) {
        *seen = true;
    }
    return 0; // the session is not kept
}

} // namespace savers::syslog::connection
