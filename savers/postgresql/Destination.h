#pragma once

#include "Addresses.h"
#include "Argument.h"
#include "Connection.h"

#include <map>
#include <string>
#include <vector>

namespace pgsaver {

// Where the rows go and how the connection must be made, judged on the options libpq will
// really use: the URI's, then its defaults (PGHOST, PGSSLMODE and the rest of the
// environment). Over TCP to a host off the loopback only sslmode=verify-full is taken, and
// where no sslmode is given it is the default.
class Destination {
public:
    // The system's trust store, for verify-full where no sslrootcert is given: libpq 15 looks
    // only in ~/.postgresql/root.crt.
    static constexpr const char* systemTrustStore = "/etc/ssl/certs/ca-certificates.crt";

    // Throws std::runtime_error for libpq's own errors in the URI and for a weaker sslmode
    // to a host off the loopback; looks hosts up by deadline to tell.
    Destination(Argument argument, Clock::time_point deadline);

    // The options of a new connection: each host name looked up by deadline and handed to
    // libpq as hostaddr (its own lookup blocks), the name kept as host for the certificate.
    [[nodiscard]] Connection::Options options(Clock::time_point deadline) const;

    // Judges a made connection before any row goes in: off the loopback (by the address
    // connected to) it must use TLS with verify-full; with verify-full the certificate must
    // name the host in its subjectAltName (RFC 9525; libpq also takes a CN alone). Throws
    // std::runtime_error saying why.
    static void check(const Connection& connection);

    // "database logs at db.example.org:5432", for the lines the program writes; never a
    // password.
    [[nodiscard]] const std::string& description() const { return text; }

private:
    [[nodiscard]] std::string effective(const std::string& key) const;
    // The URI's options and libpq's defaults, the host and hostaddr lists.
    void readOptions();
    // The first TCP host not on the loopback (by its addresses), or "" when there is none.
    [[nodiscard]] std::string remoteHost(Clock::time_point deadline) const;
    // The sslmode and sslrootcert this saver sets, or refuses a weaker sslmode off the loopback.
    void chooseTls(const std::string& remote);

    Argument argument;
    std::map<std::string, std::string> given;
    std::map<std::string, std::string> defaults;
    std::vector<std::string> hosts;
    std::vector<std::string> hostAddresses;
    // One per host: a lookup that outlives one attempt's deadline is taken up by the next.
    mutable std::vector<kit::net::Resolver> resolvers;
    std::string sslmode;     // set by this saver, or empty
    std::string sslrootcert; // set by this saver, or empty
    std::string text;
};

} // namespace pgsaver
