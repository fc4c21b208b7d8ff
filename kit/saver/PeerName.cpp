/*
 * Ties a TLS connection to the server name or address the caller means to reach, and words the
 * refusal when a certificate names something else. expectPeerName sets up the check before a
 * handshake, while namesPeer applies the same choice of address or host name to a certificate
 * already received. peerNameRefusal builds its message from namesOf, which collects the names,
 * escapes each and only then cuts the list, since cut looks for whole escapes.
 */
#include "kit/saver/PeerName.h"

#include "kit/CString.h"
#include "kit/net/SocketAddress.h"
#include "kit/saver/OpenSslReason.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstddef>
#include <memory>
#include <stdexcept>

namespace kit::saver {

namespace {

const int ipv4Size = 4;
const int ipv6Size = 16;
const std::size_t commonNameSize = 256;
const unsigned char continuationMask = 0xC0U; // 10xxxxxx
const unsigned char continuationTag = 0x80U;

// The escapes kit::escaped writes: "\x1b", and "\u0085" for a C1 control.
const std::size_t hexEscapeSize = 4;
const std::size_t escapeSize = 6;

// Without the second flag OpenSSL falls back to the subject's CN when a certificate has no DNS
// names in subjectAltName.
const unsigned int nameFlags =
    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;

// The address without its zone: the certificate holds the address alone.
std::string bareAddress(const std::string& name)
{
    return name.substr(0, name.find('%'));
}

// A server's certificate may carry thousands of characters of names, and every retry line
// would repeat them whole. The names are escaped already: the cut keeps each escape whole.
std::string cut(const std::string& names)
{
    const std::size_t limit = 200;
    if (names.size() <= limit) {
        return names;
    }
    // names[end] is the first byte dropped: for a two-byte character at 199 and 200, end moves
    // back to 199 and the character goes whole.
    std::size_t end = limit;
    while (end > 0 &&
           (static_cast<unsigned char>(names[end]) & continuationMask) == continuationTag) {
        --end; // not inside a UTF-8 sequence
    }
    const std::size_t escape = end > 0 ? names.rfind('\\', end - 1) : std::string::npos;
    if (escape != std::string::npos &&
        escape + (names[escape + 1] == 'u' ? escapeSize : hexEscapeSize) > end) {
        end = escape; // a name's own backslash just before the cut goes with it
    }
    return names.substr(0, end) + "\xE2\x80\xA6(cut, " + std::to_string(names.size()) +
           " characters)";
}

} // namespace

// The rule takes effect during certificate verification, so it ends the handshake only on a
// connection that verifies its peer.
void expectPeerName(SSL* connection, const std::string& name)
{
    const std::string what = "the name to check";
    bool ready = false;
    if (kit::net::isAddress(name)) {
        ready = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection),
                                              kit::cString(bareAddress(name), what)) == 1;
    } else {
        SSL_set_hostflags(connection, nameFlags);
        ready = SSL_set1_host(connection, kit::cString(name, what)) == 1;
    }
    if (!ready) {
        throw std::runtime_error("cannot set up a TLS connection for " + kit::quoted(name) + ": " +
                                 openSslReason());
    }
}

bool namesPeer(X509* certificate, const std::string& name)
{
    const std::string what = "the name to check";
    // OpenSSL answers 1 for a match, 0 for none and a negative number for an error; only 1 passes.
    const int named = kit::net::isAddress(name)
                          ? X509_check_ip_asc(certificate, kit::cString(bareAddress(name), what), 0)
                          : X509_check_host(certificate, kit::cString(name, what), name.size(),
                                            nameFlags, nullptr);
    // Errors left in the queue could be taken for the reason of a later failure.
    ERR_clear_error();
    return named == 1;
}

std::string peerNameRefusal(X509* certificate, const std::string& name)
{
    return "the server's certificate is not for \"" + kit::escaped(name) + "\": it names " +
           namesOf(certificate);
}

std::string namesOf(X509* certificate)
{
    std::string names;
    auto add = [&names](const std::string& name) {
        names += (names.empty() ? "" : ", ") + kit::escaped(name);
    };
    const std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> alternatives(
        static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)),
        &GENERAL_NAMES_free);
    // A missing or undecodable extension gives null, whose count is -1, so the loop is skipped.
    for (int index = 0; index < sk_GENERAL_NAME_num(alternatives.get()); ++index) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(alternatives.get(), index);
        if (entry->type == GEN_DNS) {
            const ASN1_STRING* text = entry->d.dNSName;
            add(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                            static_cast<std::size_t>(ASN1_STRING_length(text))));
        } else if (entry->type == GEN_IPADD) {
            const ASN1_STRING* bytes = entry->d.iPAddress;
            std::array<char, INET6_ADDRSTRLEN> text{};
            const int length = ASN1_STRING_length(bytes);
            // inet_ntop reads 4 or 16 bytes whatever the string holds, so an entry of another
            // length is left out.
            if ((length == ipv4Size || length == ipv6Size) &&
                inet_ntop(length == ipv4Size ? AF_INET : AF_INET6, ASN1_STRING_get0_data(bytes),
                          text.data(), text.size()) != nullptr) {
                add(text.data());
            }
        }
    }
    if (!names.empty()) {
        return cut(names);
    }
    std::array<char, commonNameSize> common{};
    // Gives -1 without a CN and 0 for an empty one, and both end at the last return; a longer CN
    // is cut to 255 bytes.
    const int length = X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName,
                                                 common.data(), static_cast<int>(common.size()));
    if (length > 0) {
        return "no name in its subjectAltName (its subject's CN=" +
               cut(kit::escaped(std::string(common.data(), static_cast<std::size_t>(length)))) +
               " is no name of the server's)";
    }
    return "no name at all";
}

} // namespace kit::saver
