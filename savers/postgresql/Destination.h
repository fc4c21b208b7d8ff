#pragma once

#include "savers/postgresql/Addresses.h"
#include "savers/postgresql/Argument.h"
#include "savers/postgresql/Connection.h"
#include "savers/postgresql/Notices.h"

#include <map>
#include <string>
#include <vector>

namespace savers::postgresql {

// Where the rows go and how the connection must be made, judged on the options libpq will
// really use: the URI's, then a service's (service= or PGSERVICE, from its file), then the
// environment's (PGHOST, PGSSLMODE, ...), as libpq itself expands them, before any byte goes to
// a server. Over TCP to a host off the loopback only sslmode=verify-full is taken, and where no
// sslmode is given it is the default. Where a service is named, the host, address, port and
// sslmode judged are handed to libpq as explicit keywords, which a service file cannot
// override.
class Destination {
public:
    // The system's trust store, for verify-full where no sslrootcert is given: libpq 15 looks
    // only in ~/.postgresql/root.crt.
    static constexpr const char* systemTrustStore = "/etc/ssl/certs/ca-certificates.crt";

    // Throws std::runtime_error for libpq's own errors in the URI and for a weaker sslmode
    // to a host off the loopback; looks hosts up by deadline to tell. A password file that
    // libpq would refuse to read (and say so on standard error itself) is left out, and said
    // through notices.
    Destination(Argument argument, Clock::time_point deadline, const NoticeSink& notices);

    // The options of a new connection: each host name looked up by deadline and handed to
    // libpq as hostaddr (its own lookup blocks), the name kept as host for the certificate.
    [[nodiscard]] Connection::Options options(Clock::time_point deadline) const;

    // Judges a made connection before any row goes in: off the loopback (by the address
    // connected to) it must use TLS with verify-full (the certificate's names were judged by
    // the Connection, before any password left). Throws std::runtime_error saying why.
    static void check(const Connection& connection);

    // "database logs at db.example.org:5432", for the lines the program writes; never a
    // password.
    [[nodiscard]] const std::string& description() const { return text; }

    // Where libpq looks for a password, for a line that says none was found.
    [[nodiscard]] std::string passwordAdvice() const;

private:
    // The hosts as libpq is to get them: each name with each of its addresses, comma lists.
    struct HostList {
        std::string names;
        std::string addresses;
        std::string ports; // one per address, where the argument gives one port per host
        bool portPerHost = false;
        bool looked = false; // a name was looked up here
    };
    [[nodiscard]] HostList hostList(Clock::time_point deadline) const;

    [[nodiscard]] std::string effective(const std::string& key) const;
    // The URI's options as libpq parses them, and every option as libpq expands them.
    void readOptions();
    // The first TCP host not on the loopback (by its addresses), as "name (address:port)",
    // or "" when there is none.
    [[nodiscard]] std::string remoteHost(Clock::time_point deadline) const;
    // The port of the host at index, as libpq pairs them.
    [[nodiscard]] std::string portOf(std::size_t index) const;
    // The sslmode and sslrootcert this saver sets, or refuses a weaker sslmode off the loopback.
    void chooseTls(const std::string& remote);
    void judgePasswordFile(const NoticeSink& notices);

    Argument argument;
    std::map<std::string, std::string> given;
    std::map<std::string, std::string> expanded;
    std::string service; // named in the URI or by PGSERVICE, or empty
    bool fromService = false;
    std::string passwordFile;   // where libpq looks
    std::string passwordUnread; // why the saver keeps libpq from reading it, or empty
    std::vector<std::string> hosts;
    std::vector<std::string> hostAddresses;
    // One per host: a lookup that outlives one attempt's deadline is taken up by the next.
    mutable std::vector<kit::net::Resolver> resolvers;
    std::string sslmode;     // set by this saver, or empty
    std::string sslrootcert; // set by this saver, or empty
    std::string text;
};

} // namespace savers::postgresql
