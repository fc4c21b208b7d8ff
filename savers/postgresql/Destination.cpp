/*
 * Works out which hosts to connect to and with what TLS mode, and confirms both on the open
 * connection. The constructor reads the URI and libpq's defaults, looks for a host off the
 * loopback and sets the TLS mode from that. The parameter list for a connection is then built from
 * these stored values, with names put to the resolvers again at each call, and the finished
 * connection is checked against the same rule: verify-full for a peer that is not local. Reading
 * the options has to come first, since the other steps use the maps and host lists it fills.
 */
#include "Destination.h"

#include "Settings.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pgsaver {

namespace {

const char* const startFailure = "cannot use the PostgreSQL destination";

using Options = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

// Options without a value are left out, so a missing key means not set. libpq ends its array with
// an entry whose keyword is null; a null array gives an empty map.
std::map<std::string, std::string> valuesOf(const PQconninfoOption* options)
{
    std::map<std::string, std::string> values;
    for (const PQconninfoOption* option = options; option != nullptr && option->keyword != nullptr;
         ++option) {
        if (option->val != nullptr) {
            values[option->keyword] = option->val;
        }
    }
    return values;
}

// A host entry that names a socket folder (or Linux's abstract namespace) rather than a
// machine.
bool isSocketFolder(const std::string& host)
{
    return host.empty() || host.front() == '/' || host.front() == '@';
}

// Gives the peer's numeric address and sets local for a Unix socket or a loopback address. On a
// failure the text is empty and local stays false, so check holds an unknown peer to the rule for
// remote ones.
std::string peerAddress(int socket, bool& local)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    local = false;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return "";
    }
    if (peer.ss_family == AF_UNIX) {
        local = true;
        return "a local socket";
    }
    std::array<char, NI_MAXHOST> text{};
    if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, text.data(), text.size(), nullptr,
                    0, NI_NUMERICHOST) != 0) {
        return "";
    }
    local = isLoopbackAddress(text.data());
    return text.data();
}

} // namespace

Destination::Destination(Argument argument, Clock::time_point deadline)
    : argument(std::move(argument))
{
    readOptions();
    chooseTls(remoteHost(deadline));
    // libpq uses the user name as the database name when none is given, and the description
    // follows it.
    const std::string database =
        effective("dbname").empty() ? effective("user") : effective("dbname");
    const std::string place = effective("host").empty() ? "the local socket" : effective("host");
    text = "database " + database + " at " + place +
           (effective("port").empty() ? "" : ":" + effective("port"));
}

void Destination::readOptions()
{
    char* error = nullptr;
    const Options parsed(PQconninfoParse(argument.libpqUri.c_str(), &error), &PQconninfoFree);
    if (parsed == nullptr) {
        std::string reason = error != nullptr ? error : "libpq is out of memory";
        // The reason has been copied by now, so libpq's buffer can go.
        PQfreemem(error);
        while (!reason.empty() && reason.back() == '\n') {
            reason.pop_back();
        }
        throw std::runtime_error(std::string(startFailure) + ": " + reason);
    }
    // PQconninfoParse fills in only what the URI itself holds. That keeps given apart from the
    // environment, so a PGPASSWORD variable does not trip the check below.
    given = valuesOf(parsed.get());
    if (given.count("password") != 0) {
        throw std::runtime_error(std::string(startFailure) +
                                 ": a password on the command line is visible to every user of "
                                 "the machine; put it in ~/.pgpass or PGPASSFILE");
    }
    // The defaults include libpq's environment variables, such as PGHOST and PGSSLMODE.
    const Options fallback(PQconndefaults(), &PQconninfoFree);
    defaults = valuesOf(fallback.get());

    hosts = kit::net::split(effective("host"), ',');
    const std::string addressList = effective("hostaddr");
    // Without hostaddr each host gets an empty entry, which later means that its name has to be
    // looked up.
    hostAddresses = addressList.empty() ? std::vector<std::string>(hosts.size())
                                        : kit::net::split(addressList, ',');
    if (hostAddresses.size() != hosts.size()) {
        hosts.resize(hostAddresses.size()); // libpq names the mismatch itself
    }
    // The three lists now have the same length, so one index serves them all.
    resolvers.resize(hosts.size());
}

// Returns the first host that is not wholly on the loopback, or empty text when there is none.
// Socket folders count as local.
std::string Destination::remoteHost(Clock::time_point deadline) const
{
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (hostAddresses[i].empty() && isSocketFolder(hosts[i])) {
            continue;
        }
        // Without a hostaddr this one entry is empty, and a failed lookup leaves it so. Empty text
        // is no loopback address, so a host that cannot be looked up counts as remote.
        std::vector<std::string> addresses{hostAddresses[i]};
        if (hostAddresses[i].empty()) {
            try {
                addresses = lookUp(resolvers[i], hosts[i], deadline);
            } catch (const std::runtime_error&) {
                // not known to be the loopback
            }
        }
        if (!std::all_of(addresses.begin(), addresses.end(), isLoopbackAddress)) {
            // Never empty at this point, as an entry with neither name nor address was skipped
            // above as a socket. The caller can therefore read empty text as no remote host.
            return hosts[i].empty() ? hostAddresses[i] : hosts[i];
        }
    }
    return "";
}

// For a remote host, a weaker mode set in the URI or PGSSLMODE is refused, not raised in silence,
// and verify-full is filled in when neither sets one. When all hosts are local, the given mode or
// libpq's default stands.
void Destination::chooseTls(const std::string& remote)
{
    const bool sslmodeGiven = given.count("sslmode") != 0 || std::getenv("PGSSLMODE") != nullptr;
    const std::string mode = effective("sslmode");
    if (!remote.empty() && sslmodeGiven && mode != "verify-full") {
        throw std::runtime_error(
            std::string(startFailure) + ": sslmode=" + mode + " to " + remote +
            ", which is not on the loopback, " +
            (mode == "verify-ca" ? "does not check that the certificate names the host"
                                 : "may send the messages unencrypted or to anyone") +
            "; leave sslmode out (verify-full is the default) or give sslmode=verify-full");
    }
    if (!sslmodeGiven && !remote.empty()) {
        sslmode = "verify-full";
    }
    // The mode the connection will ask for, whether chosen here or given. The two modes below
    // check the certificate against root certificates, so a store is filled in unless the URI or
    // the environment names one.
    const std::string usedMode = sslmode.empty() ? mode : sslmode;
    if ((usedMode == "verify-full" || usedMode == "verify-ca") && given.count("sslrootcert") == 0 &&
        std::getenv("PGSSLROOTCERT") == nullptr) {
        sslrootcert = systemTrustStore;
    }
}

// The URI's value wins over the defaults. A key found in neither gives empty text, just like a key
// set to nothing.
std::string Destination::effective(const std::string& key) const
{
    if (const auto found = given.find(key); found != given.end()) {
        return found->second;
    }
    const auto found = defaults.find(key);
    return found == defaults.end() ? std::string() : found->second;
}

Connection::Options Destination::options(Clock::time_point deadline) const
{
    // dbname has to stay first: libpq expands the URI in it, and the entries added after it
    // override the URI's own.
    Connection::Options options{{"dbname", argument.libpqUri}};
    // A name with several addresses becomes as many entries of the list, as libpq's own
    // lookup would try them one after the other; the port list follows when it has one port
    // per host.
    const std::vector<std::string> ports = kit::net::split(effective("port"), ',');
    const bool portPerHost = ports.size() > 1 && ports.size() == hosts.size();
    bool looked = false;
    std::string names;
    std::string addresses;
    std::string portList;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        std::vector<std::string> found{hostAddresses[i]};
        if (hostAddresses[i].empty() && !isSocketFolder(hosts[i])) {
            // Unlike in remoteHost, a failed lookup is not caught here and ends the call.
            found = lookUp(resolvers[i], hosts[i], deadline);
            looked = true;
        }
        for (const std::string& address : found) {
            const char* comma = names.empty() && addresses.empty() && portList.empty() ? "" : ",";
            names += comma + hosts[i];
            addresses += comma + address;
            if (portPerHost) {
                portList += comma + ports[i];
            }
        }
    }
    // When no name was looked up, the URI's own lists stand. Otherwise host goes along with
    // hostaddr: libpq connects to the address but still checks the certificate against the name.
    if (looked) {
        options.emplace_back("host", names);
        options.emplace_back("hostaddr", addresses);
        if (portPerHost) {
            options.emplace_back("port", portList);
        }
    }
    if (!sslmode.empty()) {
        options.emplace_back("sslmode", sslmode);
    }
    if (!sslrootcert.empty()) {
        options.emplace_back("sslrootcert", sslrootcert);
    }
    // The text column is filled from UTF-8; the server converts it to the database's encoding.
    options.emplace_back("client_encoding", "UTF8");
    // Only a fallback: an application_name in the URI or PGAPPNAME wins.
    options.emplace_back("fallback_application_name", "app");
    return options;
}

// Judges the peer really reached, since the addresses behind a name can change after the
// constructor looked them up. Throws when the peer is not acceptable, and must be given a finished
// connection.
void Destination::check(const Connection& connection)
{
    PGconn* handle = connection.handle();
    bool local = false;
    const std::string address = peerAddress(PQsocket(handle), local);
    // With a list of hosts, this is the one that was connected to, not the whole list.
    const std::string host = PQhost(handle) != nullptr ? PQhost(handle) : "";
    const std::string name = host.empty() ? address : host;
    std::string usedMode;
    {
        // Asks the connection itself, so this is the mode in force whichever source set it.
        const Options used(PQconninfo(handle), &PQconninfoFree);
        const std::map<std::string, std::string> values = valuesOf(used.get());
        const auto found = values.find("sslmode");
        usedMode = found == values.end() ? "" : found->second;
    }
    const bool tls = PQsslInUse(handle) != 0;
    // Encryption alone is not enough for a remote peer: sslmode=require turns TLS on without
    // checking whose certificate it is.
    if (!local && (!tls || usedMode != "verify-full")) {
        throw std::runtime_error("refusing the connection to " + name + " (" + address +
                                 "), which is not on the loopback: " +
                                 (tls ? "sslmode=" + usedMode + " does not check the server's name"
                                      : std::string("it is not encrypted")) +
                                 "; only sslmode=verify-full is taken there");
    }
    // Only a local peer gets here without both, and it is accepted as it is. A local peer under
    // verify-full goes on to the certificate check.
    if (!tls || usedMode != "verify-full") {
        return;
    }
    // Null when libpq's TLS library is not OpenSSL; certificate is then null too, and the
    // connection is refused. The SSL object stays libpq's, while the get1 call takes a reference
    // of its own that X509_free gives back.
    auto* ssl = static_cast<SSL*>(PQsslStruct(handle, "OpenSSL"));
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(
        ssl != nullptr ? SSL_get1_peer_certificate(ssl) : nullptr, &X509_free);
    if (certificate == nullptr) {
        throw std::runtime_error("the server " + name + " showed no certificate");
    }
    // Stricter than libpq's verify-full, which can fall back to the CN when the certificate lists
    // no names. A host given as an address is compared with the certificate's IP entries. Both
    // calls return 1 only for a match and zero or less for a mismatch or an error, so anything but
    // 1 is refused.
    const int named = isAddress(host)
                          ? X509_check_ip_asc(certificate.get(), host.c_str(), 0)
                          : X509_check_host(certificate.get(), host.data(), host.size(),
                                            X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr);
    if (named != 1) {
        throw std::runtime_error("the certificate of the server " + name + " does not name \"" +
                                 host +
                                 "\" in its subjectAltName (a name in its CN alone is not "
                                 "taken, as RFC 9525 says); ask for a certificate that lists it");
    }
}

} // namespace pgsaver
