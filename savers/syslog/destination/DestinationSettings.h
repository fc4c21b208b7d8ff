#pragma once

#include "kit/saver/SettingTable.h"
#include "kit/spool/SpoolSettings.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace savers::syslog::destination {

// The settings a destination takes after its "?": key=value pairs joined by "&", each value
// percent-decoded. The TLS settings are for tls:// and relp+tls:// only; the spool's for every
// destination that hears whether a message was taken. Nothing is read from the files here;
// they are only named.
struct DestinationSettings {
    static constexpr std::size_t digestSize = 32; // SHA-256
    using Fingerprint = std::array<unsigned char, digestSize>;

    std::string ca;   // the authorities to trust, PEM; empty: the system's trust store
    std::string name; // the name the server's certificate must carry; empty: the host
    std::vector<Fingerprint> fingerprints; // pins, in place of the chain and name checks
    std::string cert;                      // the client's certificate chain, PEM
    std::string key;                       // its private key, PEM
    std::string spool;                     // the spool's file; empty: no spool
    std::int64_t spoolMax = kit::spool::defaultSpoolMax; // bytes of the texts that may wait
    int facility = 1;        // RFC 5424's code, 0-23; user by default, as logger's
    std::string app = "app"; // the APP-NAME, or the tag of the traditional format
    // sd=0 turns off the structured data that carries each message's identifier and first
    // attempt (RFC 5424 forms only); enterprise= is the number of its SD-ID, msg@NUMBER.
    bool structuredData = true;
    std::string enterprise = defaultEnterprise;

    // IANA's example enterprise number, kept for documentation (RFC 5612): no organisation's
    // own, so that no receiver takes it for one. A site with its own number gives it.
    static constexpr const char* defaultEnterprise = "32473";
    // An SD-ID has at most 32 characters (RFC 5424 section 6.3.2), 4 of them "msg@".
    static constexpr std::size_t enterpriseLimit = 28;

    // The longest app= for the network formats (RFC 5424's APP-NAME) and for unix:, whose
    // traditional tag RFC 3164 keeps to 32 characters.
    static constexpr std::size_t appLimit = 48;
    static constexpr std::size_t localAppLimit = 32;

    // The settings' rows, in the groups "message" (every destination), "structured" (every
    // destination but unix:), "tls" (tls:// and relp+tls://) and the spool's "spool" (every
    // destination but udp://): what parse takes and what its errors list.
    static const kit::saver::SettingList& table();

    // Throws std::runtime_error saying what is wrong (an unknown or repeated key, a bad
    // percent sequence or fingerprint, a setting that needs another or excludes one).
    // tls: whether the TLS settings are accepted too; local: the destination is a local
    // socket (unix:), whose tag is shorter and whose format has no structured data.
    static DestinationSettings parse(const std::string& query, bool tls, bool local);
    // The facility's code for a name logger(1) takes (kern ... local7) or a number 0-23;
    // throws std::runtime_error naming the accepted values.
    static int parseFacility(const std::string& text);
    // Throws as parse does when text is not a SHA-256 digest in hex ("SHA256:" and colons
    // optional, any case).
    static Fingerprint parseFingerprint(const std::string& text);
};

} // namespace savers::syslog::destination
