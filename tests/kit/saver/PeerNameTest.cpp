// The one rule for the name a TLS saver's server must show, against certificates made by
// openssl: set on a connection before a real (in-memory) handshake, and applied after one.
#include "kit/saver/PeerName.h"

#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Connection = std::unique_ptr<SSL, decltype(&SSL_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// The certificates of TestCertificates, and the few shapes of name only this rule needs.
class PeerName : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder = std::make_unique<TempDir>();
        certificates = std::make_unique<TestCertificates>(folder->path());
        certificates->make("partial", "/CN=server.peer.example", "DNS:ser*.peer.example");
        certificates->make("wildcard", "/CN=wildcard", "DNS:*.peer.example");
        certificates->make("cnaddress", "/CN=127.0.0.1", "");
        certificates->make("ipv6", "/CN=ipv6", "IP:::1");
        certificates->make("nameless", "/O=nobody", "");
    }
    static void TearDownTestSuite()
    {
        certificates.reset();
        folder.reset();
    }

    static Certificate load(const std::string& name)
    {
        const std::unique_ptr<FILE, decltype(&std::fclose)> file(
            std::fopen(certificates->pem(name).c_str(), "r"), &std::fclose);
        if (!file) {
            throw std::runtime_error("cannot open " + certificates->pem(name));
        }
        Certificate certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), &X509_free);
        if (!certificate) {
            throw std::runtime_error("no certificate in " + certificates->pem(name));
        }
        return certificate;
    }

    // A handshake through a pair of memory BIOs: a server showing NAME.pem, a client trusting
    // ca with the rule set for expected. The verify result of the client: X509_V_OK when it
    // took the certificate.
    static long handshake(const std::string& shown, const std::string& expected)
    {
        const Context serverSide(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
        const Context clientSide(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
        EXPECT_EQ(SSL_CTX_use_certificate_file(serverSide.get(), certificates->pem(shown).c_str(),
                                               SSL_FILETYPE_PEM),
                  1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(serverSide.get(), certificates->key(shown).c_str(),
                                              SSL_FILETYPE_PEM),
                  1);
        EXPECT_EQ(SSL_CTX_load_verify_locations(clientSide.get(), certificates->pem("ca").c_str(),
                                                nullptr),
                  1);
        SSL_CTX_set_verify(clientSide.get(), SSL_VERIFY_PEER, nullptr);
        const Connection server(SSL_new(serverSide.get()), &SSL_free);
        const Connection client(SSL_new(clientSide.get()), &SSL_free);
        kit::saver::expectPeerName(client.get(), expected);
        BIO* clientEnd = nullptr;
        BIO* serverEnd = nullptr;
        EXPECT_EQ(BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0), 1);
        SSL_set_bio(client.get(), clientEnd, clientEnd);
        SSL_set_bio(server.get(), serverEnd, serverEnd);
        SSL_set_connect_state(client.get());
        SSL_set_accept_state(server.get());
        // A TLS 1.3 handshake takes two round trips; a few more rounds are a generous bound.
        const int rounds = 16;
        for (int round = 0; round < rounds; ++round) {
            const int made = SSL_do_handshake(client.get());
            if (made == 1 || SSL_get_error(client.get(), made) == SSL_ERROR_SSL) {
                break;
            }
            SSL_do_handshake(server.get());
        }
        ERR_clear_error();
        if (SSL_is_init_finished(client.get()) == 0 &&
            SSL_get_verify_result(client.get()) == X509_V_OK) {
            ADD_FAILURE() << "the handshake with " << shown << " neither ended nor was refused";
        }
        return SSL_get_verify_result(client.get());
    }

    static std::unique_ptr<TempDir> folder;
    static std::unique_ptr<TestCertificates> certificates;
};

std::unique_ptr<TempDir> PeerName::folder;
std::unique_ptr<TestCertificates> PeerName::certificates;

struct NameCase {
    std::string certificate;
    std::string name;
    bool named;
};

// Every TLS saver takes the same certificates for the same name, whether OpenSSL checks it
// in the handshake or the saver checks it after another library's handshake: a name from
// subjectAltName alone, never from the subject's CN, and no partial wildcard.
TEST_F(PeerName, TakesANameOrAddressFromSubjectAltNameAloneBeforeAndAfterTheHandshake)
{
    const std::vector<NameCase> cases = {
        {"server", "localhost", true},
        {"server", "LocalHost", true}, // DNS names are compared without case
        {"server", "127.0.0.1", true},
        {"server", "127.0.0.2", false},
        {"server", "other.example", false},
        {"other", "localhost", false},
        {"cnonly", "localhost", false},            // CN=localhost, no subjectAltName
        {"cnaddress", "127.0.0.1", false},         // CN=127.0.0.1, no subjectAltName
        {"partial", "server.peer.example", false}, // ser*.peer.example
        {"wildcard", "server.peer.example", true},
        {"wildcard", "a.server.peer.example", false}, // a wildcard is one label
        {"wildcard", "peer.example", false},
        {"ipv6", "::1", true},
        {"ipv6", "0:0:0:0:0:0:0:1", true},
        {"ipv6", "::1%lo", true}, // the zone names the interface, not the server
        {"ipv6", "::2", false},
        {"ipv6", "localhost", false},
    };
    for (const NameCase& one : cases) {
        SCOPED_TRACE(one.certificate + " for " + one.name);
        EXPECT_EQ(kit::saver::namesPeer(load(one.certificate).get(), one.name), one.named);
        const long result = handshake(one.certificate, one.name);
        if (one.named) {
            EXPECT_EQ(result, X509_V_OK) << X509_verify_cert_error_string(result);
        } else {
            EXPECT_TRUE(result == X509_V_ERR_HOSTNAME_MISMATCH ||
                        result == X509_V_ERR_IP_ADDRESS_MISMATCH)
                << X509_verify_cert_error_string(result);
        }
    }
}

struct RefusalCase {
    std::string certificate;
    std::string name;
    std::string text;
};

// The refusal says what the certificate does name, so that a user can tell a wrong name=
// from a certificate that needs a subjectAltName.
TEST_F(PeerName, RefusalSaysWhatTheCertificateNames)
{
    const std::string start = "the server's certificate is not for ";
    const std::vector<RefusalCase> cases = {
        {"server", "127.0.0.2", start + "\"127.0.0.2\": it names localhost, 127.0.0.1"},
        {"ipv6", "::2", start + "\"::2\": it names ::1"},
        {"cnonly", "localhost",
         start + "\"localhost\": it names no name in its subjectAltName (its subject's "
                 "CN=localhost is no name of the server's)"},
        {"nameless", "localhost", start + "\"localhost\": it names no name at all"},
        {"other", "bad\x1b[31mname", start + R"("bad\x1b[31mname": it names other.example)"},
    };
    for (const RefusalCase& one : cases) {
        SCOPED_TRACE(one.certificate);
        EXPECT_EQ(kit::saver::peerNameRefusal(load(one.certificate).get(), one.name), one.text);
    }
}

} // namespace
