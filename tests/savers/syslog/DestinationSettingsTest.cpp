// The destinations' settings: the TLS destinations' ports, percent-decoding, fingerprints in
// every form openssl prints them, the spool's settings on the destinations that take them, and
// each mistake named with the settings that are accepted.
#include "savers/syslog/destination/Destination.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using savers::syslog::destination::Destination;
using savers::syslog::destination::DestinationSettings;
using Kind = Destination::Kind;

// 64 digits for 32 bytes: the same 16 bytes twice, in lower case first and then in upper case, so
// one string covers both cases.
const std::string hexDigits = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
// The same 32 bytes with a colon between each pair, 95 characters in all. The cases are the other
// way round here: upper first, then lower.
const std::string colonDigits =
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:"
    "dd:ee:ff";
// The bytes that both spellings above must decode to.
const DestinationSettings::Fingerprint pin = {
    0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF,
    0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// One accepted destination and what parsing must make of it. An empty string, or 0 pins, stands
// for a setting that the text does not give.
struct TlsForm {
    std::string text;
    Kind kind;
    std::string host;
    int port;
    std::string ca;
    std::string name;
    // Only the number of fingerprints is listed, because each one in the table spells the same
    // bytes, those of pin.
    std::size_t pins;
    std::string cert;
    std::string key;
    std::string shortName; // what errors at delivery call it
};

// GoogleTest finds this by argument-dependent lookup and shows the destination's text for a
// failing case instead of a dump of the struct's bytes.
void PrintTo(const TlsForm& form, std::ostream* out)
{
    *out << form.text;
}

class TlsDestinationAccepted : public testing::TestWithParam<TlsForm> {};

TEST_P(TlsDestinationAccepted, GivesItsPartsAndSettings)
{
    const TlsForm& expected = GetParam();
    const Destination parsed = Destination::parse(expected.text);
    EXPECT_EQ(parsed.kind, expected.kind);
    EXPECT_EQ(parsed.host, expected.host);
    EXPECT_EQ(parsed.port, expected.port);
    EXPECT_EQ(parsed.settings.ca, expected.ca);
    EXPECT_EQ(parsed.settings.name, expected.name);
    // The count is asserted before the loop, which would pass without checking anything if the
    // parser had dropped every fingerprint.
    ASSERT_EQ(parsed.settings.fingerprints.size(), expected.pins);
    for (const auto& fingerprint : parsed.settings.fingerprints) {
        EXPECT_EQ(fingerprint, pin);
    }
    EXPECT_EQ(parsed.settings.cert, expected.cert);
    EXPECT_EQ(parsed.settings.key, expected.key);
    EXPECT_EQ(parsed.name(), expected.shortName);
}

// The forms cover the default port, brackets that are dropped from the host but kept in the short
// name, and decoding. %2Fa%20b%26c%3d%25.pem becomes /a b&c=%.pem: the settings must be split at &
// before decoding, or %26 would end the value early. A + stays a +, not a space. In the form with
// three fingerprints, one separator is a comma and the other %2C, so that list is split after
// decoding. The last form gives key= before cert=, as order does not matter.
INSTANTIATE_TEST_SUITE_P(
    Forms, TlsDestinationAccepted,
    testing::Values(
        TlsForm{"tls://127.0.0.1", Kind::Tls, "127.0.0.1", 6514, "", "", 0, "", "",
                "tls://127.0.0.1"},
        TlsForm{"tls://[::1]", Kind::Tls, "::1", 6514, "", "", 0, "", "", "tls://[::1]"},
        TlsForm{"tls://logs.example.org:10514", Kind::Tls, "logs.example.org", 10514, "", "", 0, "",
                "", "tls://logs.example.org:10514"},
        TlsForm{"tls://logs.example.org?ca=ca.pem", Kind::Tls, "logs.example.org", 6514, "ca.pem",
                "", 0, "", "", "tls://logs.example.org"},
        TlsForm{"relp+tls://[::1]:2514?ca=/etc/ssl/ca.pem&name=logs.example", Kind::RelpTls, "::1",
                2514, "/etc/ssl/ca.pem", "logs.example", 0, "", "", "relp+tls://[::1]:2514"},
        TlsForm{"tls://h?ca=%2Fa%20b%26c%3d%25.pem", Kind::Tls, "h", 6514, "/a b&c=%.pem", "", 0,
                "", "", "tls://h"},
        TlsForm{"tls://h?name=x+y", Kind::Tls, "h", 6514, "", "x+y", 0, "", "", "tls://h"},
        TlsForm{"tls://h?fingerprint=SHA256:" + colonDigits, Kind::Tls, "h", 6514, "", "", 1, "",
                "", "tls://h"},
        TlsForm{"tls://h?fingerprint=sha256:" + hexDigits, Kind::Tls, "h", 6514, "", "", 1, "", "",
                "tls://h"},
        TlsForm{"tls://h?fingerprint=" + hexDigits + "," + colonDigits + "%2C" + hexDigits,
                Kind::Tls, "h", 6514, "", "", 3, "", "", "tls://h"},
        TlsForm{"relp+tls://h:1?key=k.pem&cert=c.pem&fingerprint=" + hexDigits, Kind::RelpTls, "h",
                1, "", "", 1, "c.pem", "k.pem", "relp+tls://h:1"}));

// One destination that must be refused, with a piece of the message that tells its mistake from
// the others.
struct BadTlsForm {
    std::string text;
    std::string why;
    bool aboutSettings; // the error lists the accepted settings (else the accepted forms)
};

void PrintTo(const BadTlsForm& form, std::ostream* out)
{
    *out << form.text;
}

class TlsDestinationRejected : public testing::TestWithParam<BadTlsForm> {};

TEST_P(TlsDestinationRejected, SaysWhyAndWhatIsAccepted)
{
    const BadTlsForm& bad = GetParam();
    try {
        Destination::parse(bad.text);
        // This records a failure without throwing, so it does not end up in the catch below and
        // the test still fails.
        ADD_FAILURE() << "accepted";
    } catch (const std::exception& error) {
        const std::string what = error.what();
        // The message must quote the destination whole, settings included, unlike the short name
        // used for accepted ones.
        EXPECT_NE(what.find("invalid syslog destination \"" + bad.text + "\""), std::string::npos)
            << what;
        EXPECT_NE(what.find(bad.why), std::string::npos) << what;
        // Which help text is expected depends on where the mistake lies: in the settings, or in
        // the scheme, host or port. The wording is compared literally, so a setting added to the
        // parser's list has to be added here as well.
        const std::string accepted =
            bad.aboutSettings ? "the settings are facility=FACILITY and app=NAME on every "
                                "destination, sd=0 and enterprise=NUMBER on every destination "
                                "but unix:, ca=FILE, name=NAME, fingerprint=SHA256:HEX, "
                                "cert=FILE and key=FILE on tls:// and relp+tls://, and "
                                "spool=FILE and spool_max=SIZE on every destination but "
                                "udp://, after a ? and joined by &"
                              : "or over TLS tls://HOST[:PORT] (port 6514 by default) or "
                                "relp+tls://HOST:PORT";
        EXPECT_NE(what.find(accepted), std::string::npos) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TlsDestinationRejected,
    testing::Values(
        BadTlsForm{"relp+tls://h", "no port", false},
        BadTlsForm{"relp+tls://h?ca=a", "no port", false},
        BadTlsForm{"tls://h:0", "the port must be", false},
        BadTlsForm{"tls://h:", "the port must be", false}, BadTlsForm{"tls://", "no host", false},
        BadTlsForm{"tls://?ca=a", "no host", false}, BadTlsForm{"TLS://h", "unknown form", false},
        BadTlsForm{"tls://::1", "IPv6 address in brackets", false},
        BadTlsForm{"tls://user@127.0.0.1:6514", "no USER@ before the host", false},
        BadTlsForm{"relp+tls://user:word@h:1?ca=a", "no USER@ before the host", false},
        BadTlsForm{"tcp://@h:514", "no USER@ before the host", false},
        BadTlsForm{"tls://h?name=a%00.b", "the value of name= holds a NUL byte", true},
        BadTlsForm{"tls://h?", "\"\" is not a setting (KEY=VALUE)", true},
        BadTlsForm{"tls://h?ca", "\"ca\" is not a setting", true},
        BadTlsForm{"tls://h?=a", "\"=a\" is not a setting", true},
        BadTlsForm{"tls://h?ca=a&&name=b", "\"\" is not a setting", true},
        BadTlsForm{"tls://h?ca=", "ca= needs a value", true},
        BadTlsForm{"tls://h?ca=a&ca=b", "ca= is given twice", true},
        BadTlsForm{"tls://h?ca=a%2", "% not followed by two hex digits", true},
        BadTlsForm{"tls://h?ca=a%zz.pem", "% not followed by two hex digits", true},
        BadTlsForm{"tls://h?verify=off", "unknown setting \"verify\"", true},
        BadTlsForm{"tls://h?CA=a", "unknown setting \"CA\"", true},
        BadTlsForm{"tls://h?fingerprint=abc", "fingerprint \"abc\" is not a SHA-256", true},
        BadTlsForm{"tls://h?fingerprint=" + hexDigits.substr(1), "is not a SHA-256", true},
        BadTlsForm{"tls://h?fingerprint=" + hexDigits.substr(1) + "g", "is not a SHA-256", true},
        BadTlsForm{"tls://h?fingerprint=" + colonDigits.substr(1) + ":", "is not a SHA-256", true},
        BadTlsForm{"tls://h?fingerprint=SHA1:" + hexDigits, "is not a SHA-256", true},
        BadTlsForm{"tls://h?fingerprint=" + hexDigits + ",", "fingerprint \"\" is not", true},
        BadTlsForm{"tls://h?ca=a&fingerprint=" + hexDigits, "ca= and fingerprint= exclude", true},
        BadTlsForm{"tls://h?cert=c.pem", "cert= and key= go together", true},
        BadTlsForm{"relp+tls://h:1?key=k.pem", "cert= and key= go together", true},
        BadTlsForm{"tcp://h:514?ca=a", "ca= is a TLS setting", true},
        BadTlsForm{"udp://h:514?name=a", "name= is a TLS setting", true},
        BadTlsForm{"tcp://h:514?facility=local8",
                   "facility=\"local8\" is not a facility: use "
                   "kern, user, mail",
                   true},
        BadTlsForm{"tcp://h:514?facility=24", "or a number 0-23", true},
        BadTlsForm{"tcp://h:514?facility=USER", "is not a facility", true},
        BadTlsForm{"tcp://h:514?app=-", "app=- is not an app name", true},
        BadTlsForm{"tcp://h:514?app=my%20app", "app=\"my app\" is not an app name: letters", true},
        BadTlsForm{"tcp://h:514?app=a/b", "is not an app name", true},
        BadTlsForm{"tcp://h:514?app=" + std::string(49, 'a'), "at most 48 characters", true},
        BadTlsForm{"unix:/dev/log?app=" + std::string(33, 'a'),
                   "at most 32 characters on unix:", true},
        BadTlsForm{"relp://h:2514?fingerprint=" + hexDigits, "fingerprint= is a TLS setting", true},
        BadTlsForm{"unix:/dev/log?spool=s.db&name=a", "name= is a TLS setting", true},
        BadTlsForm{"udp://h:514?spool=s.db", "udp:// hears nothing", true},
        BadTlsForm{"tcp://h:514?spool=s.db&spool_max=0", "spool_max=0 is not a size", true},
        BadTlsForm{"tcp://h:514?spool=", "spool= needs a value", true},
        BadTlsForm{"tcp://h:514?sd=no", "sd= takes 0 (no structured data) or 1, not \"no\"", true},
        BadTlsForm{"relp://h:514?enterprise=acme", "\"acme\" is not an enterprise number", true},
        BadTlsForm{"relp://h:514?enterprise=0", "not 0, which IANA gives no one", true},
        BadTlsForm{"relp://h:514?enterprise=032473", "is not an enterprise number", true},
        BadTlsForm{"relp://h:514?enterprise=1..2", "is not an enterprise number", true},
        BadTlsForm{"relp://h:514?enterprise=" + std::string(29, '1'), "at most 28", true},
        BadTlsForm{"tls://h?sd=0&enterprise=32473", "give one or the other", true},
        BadTlsForm{"unix:/dev/log?sd=0", "unix: sends the traditional format", true},
        BadTlsForm{"unix:/dev/log?app=a&enterprise=1", "which has no structured data", true}));

TEST(MessageSettings, TakeLoggersFacilityNamesAndNumbersAndAnAppName)
{
    // Names and plain numbers must lead to the same code: "local7" and "23" both give 23. The
    // numbers at both ends of the range, 0 and 23, are included.
    const std::vector<std::pair<std::string, int>> facilities = {
        {"kern", 0},    {"user", 1},    {"auth", 4}, {"authpriv", 10}, {"ftp", 11},
        {"local0", 16}, {"local7", 23}, {"0", 0},    {"13", 13},       {"23", 23}};
    for (const auto& [name, code] : facilities) {
        // Names the facility in any failure below, as the loop runs them all through the same
        // line.
        SCOPED_TRACE(name);
        EXPECT_EQ(Destination::parse("udp://h:514?facility=" + name).settings.facility, code);
    }
    // With no settings at all, the facility is 1, the code of "user" in the table above, and the
    // app name is "app".
    const Destination defaults = Destination::parse("tcp://h:514");
    EXPECT_EQ(defaults.settings.facility, 1);
    EXPECT_EQ(defaults.settings.app, "app");
    // The first ? belongs to the path and the second opens the settings. The app name has 32
    // characters, the longest that unix: takes; the table of refused forms has 33.
    const Destination local =
        Destination::parse("unix:/run/a?b?app=" + std::string(32, 'x') + "&facility=daemon");
    EXPECT_EQ(local.path, "/run/a?b");
    EXPECT_EQ(local.settings.app, std::string(32, 'x'));
    EXPECT_EQ(local.settings.facility, 3);
    // Other destinations take up to 48 characters, so this is the longest name accepted there.
    EXPECT_EQ(Destination::parse("tls://h?app=" + std::string(48, 'x')).settings.app.size(), 48U);
    // The structured data: on, under IANA's documentation number, unless the destination says.
    EXPECT_TRUE(defaults.settings.structuredData);
    EXPECT_EQ(defaults.settings.enterprise, "32473");
    EXPECT_FALSE(Destination::parse("relp://h:1?sd=0").settings.structuredData);
    EXPECT_TRUE(Destination::parse("relp://h:1?sd=1").settings.structuredData);
    // The number is kept as text, with its dotted parts. A part after the first may be 0, while
    // "0" alone is refused.
    EXPECT_EQ(Destination::parse("udp://h:1?enterprise=32473.1.0").settings.enterprise,
              "32473.1.0");
}

TEST(TlsDestination, AUnixPathMayHoldAQuestionMark)
{
    const Destination parsed = Destination::parse("unix:/run/a?b");
    EXPECT_EQ(parsed.path, "/run/a?b");
    EXPECT_EQ(parsed.name(), "unix:/run/a?b");
    // A known setting after the second ? is cut off as settings, and the earlier ? still belongs
    // to the path.
    const Destination spooled = Destination::parse("unix:/run/a?b?spool=s.db");
    EXPECT_EQ(spooled.path, "/run/a?b");
    EXPECT_EQ(spooled.settings.spool, "s.db");
    // The short name drops ?spool=s.db but keeps the path's own question mark.
    EXPECT_EQ(spooled.name(), "unix:/run/a?b");
}

// One destination with the spool file and the size limit in bytes that it must give, and its short
// name without settings.
struct SpoolForm {
    std::string text;
    std::string spool;
    std::int64_t spoolMax;
    std::string shortName;
};

TEST(SpoolDestination, TakesTheSpoolsSettingsBesideAnyOther)
{
    // The limit expected when spool_max= is absent: 1 << 30, which is 1073741824 bytes.
    const std::int64_t gigabyte = std::int64_t{1} << 30;
    // The suffixes count in powers of 1024: 512M is 512 << 20, or 536870912 bytes, and 64K is
    // 65536. The first form has no spool, yet its limit still holds the default. The others show
    // that spool_max= may come before spool=, that %26 puts an & into the file name, and that a
    // TLS setting can stand beside the spool's.
    const std::vector<SpoolForm> forms = {
        {"tcp://127.0.0.1:514", "", gigabyte, "tcp://127.0.0.1:514"},
        {"tcp://127.0.0.1:514?spool=/var/spool/app/central.db", "/var/spool/app/central.db",
         gigabyte, "tcp://127.0.0.1:514"},
        {"relp://h:2514?spool_max=512M&spool=a%26b.db", "a&b.db", std::int64_t{512} << 20,
         "relp://h:2514"},
        {"unix:/dev/log?spool=s.db&spool_max=64K", "s.db", 65536, "unix:/dev/log"},
        {"relp+tls://h:1?ca=ca.pem&spool=s.db", "s.db", gigabyte, "relp+tls://h:1"}};
    for (const SpoolForm& form : forms) {
        // Shows which form failed, since all of them share the checks below.
        SCOPED_TRACE(form.text);
        const Destination parsed = Destination::parse(form.text);
        EXPECT_EQ(parsed.settings.spool, form.spool);
        EXPECT_EQ(parsed.settings.spoolMax, form.spoolMax);
        EXPECT_EQ(parsed.name(), form.shortName);
    }
}

} // namespace
