#include "savers/postgresql/Destination.h"

#include "kit/SystemCalls.h"
#include "kit/net/Settings.h"
#include "kit/net/SocketAddress.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace savers::postgresql {

namespace {

const char* const startFailure = "cannot use the PostgreSQL destination";
// A value libpq refuses for target_session_attrs, and finds nowhere else in its message.
const char* const probeAttributes = "app-saver-probe";
// libpq's own, where no port is given.
const char* const defaultPort = "5432";
// Whatever libpq is handed as its password file where the saver keeps it from reading one: a
// path that cannot exist, which libpq passes over without a word.
const char* const noPasswordFile = "/dev/null/unread";
const std::size_t passwdBufferSize = 16384;
// The pass phrase offered for an encrypted client key where none is given: such a key is then
// refused, not asked about.
const char* const noKeyPassword = "-";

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

std::string peerAddress(int socket, bool& local)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    local = false;
    if (kit::sys().getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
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

Destination::Destination(Argument argument, Clock::time_point deadline, const NoticeSink& notices)
    : argument(std::move(argument))
{
    readOptions();
    chooseTls(remoteHost(deadline));
    judgePasswordFile(notices);
    const std::string database =
        effective("dbname").empty() ? effective("user") : effective("dbname");
    std::string place = effective("host").empty() ? effective("hostaddr") : effective("host");
    text = "database " + database + " at " + (place.empty() ? "the local socket" : place) +
           (effective("port").empty() ? "" : ":" + effective("port"));
}

void Destination::readOptions()
{
    char* error = nullptr;
    const Options parsed(PQconninfoParse(argument.libpqUri.c_str(), &error), &PQconninfoFree);
    if (parsed == nullptr) {
        std::string reason = error != nullptr ? error : "libpq is out of memory";
        PQfreemem(error);
        while (!reason.empty() && reason.back() == '\n') {
            reason.pop_back();
        }
        throw std::runtime_error(std::string(startFailure) + ": " + reason);
    }
    given = valuesOf(parsed.get());
    if (given.count("password") != 0) {
        throw std::runtime_error(std::string(startFailure) +
                                 ": a password on the command line is visible to every user of "
                                 "the machine; put it in ~/.pgpass or PGPASSFILE");
    }
    // libpq 15 has no call that expands a service named in the URI. A connection started with
    // a target_session_attrs libpq refuses expands everything (the service file, then the
    // environment) and stops before any lookup or socket: what it holds then is what a real
    // connection would use. The stand-in password keeps libpq from reading the password file
    // here (judged below, by the saver itself), and is never sent.
    const std::array<const char*, 4> keys{"dbname", "password", "target_session_attrs", nullptr};
    const std::array<const char*, 4> values{argument.libpqUri.c_str(), "-", probeAttributes,
                                            nullptr};
    const std::unique_ptr<PGconn, decltype(&PQfinish)> probe(
        PQconnectStartParams(keys.data(), values.data(), 1), &PQfinish);
    if (probe == nullptr) {
        throw std::runtime_error(std::string(startFailure) + ": libpq is out of memory");
    }
    const std::string reason = PQerrorMessage(probe.get());
    if (reason.find(probeAttributes) == std::string::npos) {
        // Refused before the stand-in was reached: a service not found, a bad sslmode.
        std::string shown = reason;
        std::replace(shown.begin(), shown.end(), '\n', ' ');
        while (!shown.empty() && shown.back() == ' ') {
            shown.pop_back();
        }
        throw std::runtime_error(std::string(startFailure) + ": " +
                                 (shown.empty() ? "libpq cannot use the URI" : shown));
    }
    {
        const Options used(PQconninfo(probe.get()), &PQconninfoFree);
        expanded = valuesOf(used.get());
    }
    expanded.erase("password");
    expanded.erase("target_session_attrs");
    // libpq keeps no service in the connection: it is the URI's or PGSERVICE.
    const char* serviceVariable = std::getenv("PGSERVICE");
    service = given.count("service") != 0  ? given["service"]
              : serviceVariable != nullptr ? serviceVariable
                                           : "";
    fromService = !service.empty();

    hosts = kit::net::split(effective("host"), ',');
    const std::string addressList = effective("hostaddr");
    hostAddresses = addressList.empty() ? std::vector<std::string>(hosts.size())
                                        : kit::net::split(addressList, ',');
    if (hostAddresses.size() != hosts.size()) {
        hosts.resize(hostAddresses.size()); // libpq names the mismatch itself
    }
    resolvers.resize(hosts.size());
}

std::string Destination::portOf(std::size_t index) const
{
    const std::vector<std::string> ports = kit::net::split(effective("port"), ',');
    std::string port;
    if (ports.size() == 1) {
        port = ports.front();
    } else if (index < ports.size()) {
        port = ports[index];
    }
    return port.empty() ? defaultPort : port;
}

std::string Destination::remoteHost(Clock::time_point deadline) const
{
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (hostAddresses[i].empty() && isSocketFolder(hosts[i])) {
            continue;
        }
        std::vector<std::string> addresses{hostAddresses[i]};
        if (hostAddresses[i].empty()) {
            try {
                addresses = lookUp(resolvers[i], hosts[i], deadline);
            } catch (const std::runtime_error&) {
                // not known to be the loopback
            }
        }
        const auto remote = std::find_if_not(addresses.begin(), addresses.end(), isLoopbackAddress);
        if (addresses.empty() || remote != addresses.end()) {
            const std::string address = remote != addresses.end() ? *remote : "";
            const std::string& name = hosts[i].empty() ? hostAddresses[i] : hosts[i];
            // The address is named where it is not the name itself: host=127.0.0.1 with
            // hostaddr=192.0.2.7 goes to 192.0.2.7.
            if (address.empty() || address == name) {
                return name + ":" + portOf(i);
            }
            std::string named = name;
            named.append(" (").append(address).append(", port ").append(portOf(i)).append(")");
            return named;
        }
    }
    return "";
}

void Destination::chooseTls(const std::string& remote)
{
    const std::string mode = effective("sslmode");
    // libpq fills in its default, prefer, where nothing names one: from the URI, PGSSLMODE or
    // a service file, a mode was chosen; prefer from a service file reads the same as none.
    const bool sslmodeGiven = given.count("sslmode") != 0 || std::getenv("PGSSLMODE") != nullptr ||
                              (fromService && mode != "prefer");
    if (!remote.empty() && sslmodeGiven && mode != "verify-full") {
        throw std::runtime_error(
            std::string(startFailure) + ": sslmode=" + mode + " to " + remote +
            (fromService ? " (from the service \"" + service + "\")" : "") +
            ", which is not on the loopback, " +
            (mode == "verify-ca" ? "does not check that the certificate names the host"
                                 : "may send the messages unencrypted or to anyone") +
            "; leave sslmode out (verify-full is the default) or give sslmode=verify-full");
    }
    if (!remote.empty()) {
        sslmode = "verify-full";
    } else if (fromService) {
        // The mode judged, as a keyword: a service file cannot change it afterwards.
        sslmode = mode;
    }
    const std::string usedMode = sslmode.empty() ? mode : sslmode;
    if ((usedMode == "verify-full" || usedMode == "verify-ca") &&
        effective("sslrootcert").empty()) {
        sslrootcert = systemTrustStore;
    }
}

void Destination::judgePasswordFile(const NoticeSink& notices)
{
    passwordFile = effective("passfile");
    if (passwordFile.empty()) {
        // libpq 15 takes the home folder from the password database, not from HOME.
        std::array<char, passwdBufferSize> buffer{};
        passwd entry{};
        passwd* found = nullptr;
        if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
            found == nullptr) {
            return;
        }
        passwordFile = std::string(found->pw_dir) + "/.pgpass";
    }
    struct stat status {};
    if (kit::sys().stat(passwordFile.c_str(), &status) != 0) {
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        passwordUnread = "it is not a plain file";
    } else if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        passwordUnread = "it has group or world access; chmod 600 it";
    } else {
        return;
    }
    notices.tell("the password file \"" + passwordFile + "\" is not read: " + passwordUnread);
}

std::string Destination::passwordAdvice() const
{
    return "libpq takes the password from " + passwordFile +
           (passwordUnread.empty() ? "" : " (not read: " + passwordUnread + ")") +
           ", a line host:port:database:user:password in a file of mode 0600 (~/.pgpass, or "
           "the file PGPASSFILE names)";
}

std::string Destination::effective(const std::string& key) const
{
    const auto found = expanded.find(key);
    return found == expanded.end() ? std::string() : found->second;
}

Destination::HostList Destination::hostList(Clock::time_point deadline) const
{
    HostList list;
    // A name with several addresses becomes as many entries of the list, as libpq's own
    // lookup would try them one after the other; the port list follows when it has one port
    // per host.
    const std::vector<std::string> ports = kit::net::split(effective("port"), ',');
    list.portPerHost = ports.size() > 1 && ports.size() == hosts.size();
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        std::vector<std::string> found{hostAddresses[i]};
        if (hostAddresses[i].empty() && !isSocketFolder(hosts[i])) {
            found = lookUp(resolvers[i], hosts[i], deadline);
            list.looked = true;
        }
        for (const std::string& address : found) {
            const bool first = list.names.empty() && list.addresses.empty() && list.ports.empty();
            const char* comma = first ? "" : ",";
            list.names += comma + hosts[i];
            list.addresses += comma + address;
            if (list.portPerHost) {
                list.ports += comma + ports[i];
            }
        }
    }
    return list;
}

Connection::Options Destination::options(Clock::time_point deadline) const
{
    // The saver only writes: a standby or a read-only primary is passed over at the connection
    // (libpq tries the next host), unless the URI says otherwise; it comes first so that the
    // URI's own overrides it.
    Connection::Options options{{"target_session_attrs", "read-write"},
                                {"dbname", argument.libpqUri}};
    const HostList list = hostList(deadline);
    const bool looked = list.looked;
    const bool portPerHost = list.portPerHost;
    const std::string& names = list.names;
    const std::string& addresses = list.addresses;
    const std::string& portList = list.ports;
    // Where a service is named, what was judged goes as keywords, which a service file
    // cannot override (an empty value would be no keyword at all).
    if (looked || fromService) {
        for (const auto& [key, value] : {std::pair<const char*, std::string>{"host", names},
                                         {"hostaddr", addresses},
                                         {"port", portPerHost ? portList : effective("port")}}) {
            if (value.find_first_not_of(',') != std::string::npos &&
                (fromService || std::string(key) != "port" || portPerHost)) {
                options.emplace_back(key, value);
            }
        }
    }
    if (!passwordUnread.empty()) {
        options.emplace_back("passfile", noPasswordFile);
    }
    if (!sslmode.empty()) {
        options.emplace_back("sslmode", sslmode);
    }
    if (!sslrootcert.empty()) {
        options.emplace_back("sslrootcert", sslrootcert);
    }
    // Without sslpassword libpq leaves an encrypted client key to OpenSSL's own prompt, which
    // writes to the terminal (or standard error) and reads the program's own input, with no
    // bound. With one, the key is taken or refused at once.
    if (effective("sslpassword").empty()) {
        options.emplace_back("sslpassword", noKeyPassword);
    }
    // The text column is filled from UTF-8; the server converts it to the database's encoding.
    options.emplace_back("client_encoding", "UTF8");
    options.emplace_back("fallback_application_name", "app");
    return options;
}

void Destination::check(const Connection& connection)
{
    PGconn* handle = connection.handle();
    bool local = false;
    const std::string address = peerAddress(PQsocket(handle), local);
    const std::string host = PQhost(handle) != nullptr ? PQhost(handle) : "";
    const std::string name = host.empty() ? address : host;
    std::string usedMode;
    {
        const Options used(PQconninfo(handle), &PQconninfoFree);
        const std::map<std::string, std::string> values = valuesOf(used.get());
        const auto found = values.find("sslmode");
        usedMode = found == values.end() ? "" : found->second;
    }
    const bool tls = PQsslInUse(handle) != 0;
    if (!local && (!tls || usedMode != "verify-full")) {
        const char* port = PQport(handle);
        throw std::runtime_error(
            "refusing the connection to " + name + " (" + address +
            (port != nullptr && *port != '\0' ? ", port " + std::string(port) : std::string()) +
            "), which is not on the loopback: " +
            (tls ? "sslmode=" + usedMode + " does not check the server's name"
                 : std::string("it is not encrypted")) +
            "; only sslmode=verify-full is taken there");
    }
    // The certificate was judged by the connection itself, before any password left.
}

} // namespace savers::postgresql
