#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

// Whose certificate a TLS saver's server shows: the one rule every saver that speaks TLS
// keeps. An address is looked for among the certificate's IP addresses, a name among its DNS
// names; both come from subjectAltName alone (RFC 9525: a subject's CN names nothing), and a
// partial wildcard ("f*.example") names nothing either. A full wildcard ("*.example.org")
// stands for one label.
namespace kit::saver {

// Sets the rule on connection, before its handshake, so that the handshake itself refuses
// a certificate that does not name name (an address may carry a zone: "fe80::1%eth0").
// Throws std::runtime_error when OpenSSL cannot take the name.
void expectPeerName(SSL* connection, const std::string& name);

// The same rule applied to a certificate taken by a handshake that another library made.
bool namesPeer(X509* certificate, const std::string& name);

// The refusal, the same in every saver: `the server's certificate is not for "NAME": it
// names ...`, with the certificate's names (or its CN, which does not count) escaped and cut.
std::string peerNameRefusal(X509* certificate, const std::string& name);

// The DNS names and IP addresses of the certificate's subjectAltName, escaped, cut at a few
// hundred characters; or what stands in their place ("no name in its subjectAltName (its
// subject's CN=... is no name of the server's)", "no name at all").
std::string namesOf(X509* certificate);

} // namespace kit::saver
