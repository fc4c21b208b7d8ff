// The destination's forms: each scheme's parts, and each mistake named with the accepted
// forms. Its settings are DestinationSettingsTest's.
#include "savers/syslog/destination/Destination.h"
#include "tests/support/OtherSaversArgument.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using savers::syslog::destination::Destination;
using Kind = Destination::Kind;

// --- destinations --------------------------------------------------------------------------

struct GoodDestination {
    // Serves twice: it is the input to parse and also the expected value of the parsed text
    // member, so the spelling given must survive parsing unchanged.
    std::string text;
    Kind kind;
    // Written without the brackets of an IPv6 literal, and empty for the unix: rows.
    std::string host;
    // Tells whether the host stood in brackets. Once they are stripped, as in "::1", the host
    // string itself no longer shows it.
    bool bracketed;
    int port;
    std::string path;
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the same
// namespace as the struct. A failing row is then shown as its destination text and not as raw
// bytes.
void PrintTo(const GoodDestination& testCase, std::ostream* out)
{
    *out << testCase.text;
}

class DestinationAccepted : public testing::TestWithParam<GoodDestination> {};

TEST_P(DestinationAccepted, GivesItsParts)
{
    const GoodDestination& expected = GetParam();
    const Destination parsed = Destination::parse(expected.text);
    EXPECT_EQ(parsed.kind, expected.kind);
    EXPECT_EQ(parsed.host, expected.host);
    EXPECT_EQ(parsed.bracketed, expected.bracketed);
    EXPECT_EQ(parsed.port, expected.port);
    EXPECT_EQ(parsed.path, expected.path);
    EXPECT_EQ(parsed.text, expected.text);
}

// The rows cover both ends of the port range, 1 and 65535, a zone suffix that stays part of the
// host ("fe80::1%lo"), and a socket path that need not be absolute.
INSTANTIATE_TEST_SUITE_P(
    Forms, DestinationAccepted,
    testing::Values(
        GoodDestination{"tcp://127.0.0.1:514", Kind::Tcp, "127.0.0.1", false, 514, ""},
        GoodDestination{"udp://logs.example.org:5514", Kind::Udp, "logs.example.org", false, 5514,
                        ""},
        GoodDestination{"relp://[::1]:2514", Kind::Relp, "::1", true, 2514, ""},
        GoodDestination{"tcp://[fe80::1%lo]:65535", Kind::Tcp, "fe80::1%lo", true, 65535, ""},
        GoodDestination{"relp://h:1", Kind::Relp, "h", false, 1, ""},
        GoodDestination{"unix:/dev/log", Kind::Unix, "", false, 0, "/dev/log"},
        GoodDestination{"unix:relative.sock", Kind::Unix, "", false, 0, "relative.sock"}));

struct BadDestination {
    std::string text;
    // A fragment that has to occur somewhere in the error text, not the whole message.
    std::string why;
};

void PrintTo(const BadDestination& testCase, std::ostream* out)
{
    *out << testCase.text;
}

class DestinationRejected : public testing::TestWithParam<BadDestination> {};

TEST_P(DestinationRejected, NamesItAndTheAcceptedForms)
{
    const BadDestination& bad = GetParam();
    try {
        Destination::parse(bad.text);
        // Reached only when parse returns. It records a failure without throwing, so the catch
        // below sees nothing but the refusal from parse.
        ADD_FAILURE() << "accepted";
    } catch (const std::exception& error) {
        const std::string what = error.what();
        // The quotes belong to the search, so for the empty destination the message still has to
        // contain a pair of quotes with nothing between them.
        EXPECT_NE(what.find("\"" + bad.text + "\""), std::string::npos) << what;
        EXPECT_NE(what.find(bad.why), std::string::npos) << what;
        EXPECT_NE(what.find("tcp://HOST:PORT, udp://HOST:PORT, relp://HOST:PORT or unix:PATH"),
                  std::string::npos)
            << what;
        // The bracketed example is required for each mistake, also those that have nothing to do
        // with IPv6.
        EXPECT_NE(what.find("tcp://[::1]:514"), std::string::npos) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DestinationRejected,
    testing::Values(BadDestination{"", "unknown form"},
                    BadDestination{"messages.log", "unknown form"},
                    BadDestination{"/dev/log", "unknown form"},
                    BadDestination{"TCP://127.0.0.1:514", "unknown form"},
                    BadDestination{"http://127.0.0.1:514", "unknown form"},
                    BadDestination{"tcp://127.0.0.1", "no port"},
                    BadDestination{"tcp://127.0.0.1:", "the port must be"},
                    BadDestination{"tcp://:514", "no host"},
                    BadDestination{"udp://host:0", "the port must be"},
                    BadDestination{"udp://host:65536", "the port must be"},
                    BadDestination{"udp://host:51a", "the port must be"},
                    BadDestination{"udp://host:-1", "the port must be"},
                    BadDestination{"relp://::1:514", "IPv6 address in brackets"},
                    BadDestination{"relp://[::1]514", "no port"},
                    BadDestination{"relp://[::1:514", "closing bracket"},
                    BadDestination{"relp://[]:514", "closing bracket"},
                    BadDestination{"unix:", "no socket path"},
                    BadDestination{"unix:/" + std::string(108, 'x'), "longer than 107 bytes"}));

// The wrong libsaver.so linked: the refusal names the saver that takes the argument and the
// link that picks it, not this saver's forms.
TEST(DestinationOfAnotherSaver, NamesThatSaverAndItsLink)
{
    // Each pair is an argument and the saver its refusal has to name. The two postgres URL schemes
    // and the keyword form all lead to "postgresql".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"journal:backup", "journal"},
        {"nats://127.0.0.1/app.events", "nats"},
        {"postgresql://app@127.0.0.1/logs", "postgresql"},
        {"postgres:///logs", "postgresql"},
        {"host=127.0.0.1 dbname=logs", "postgresql"},
    };
    expectOtherSaversArgumentsRefused("syslog", cases, [](const std::string& text) {
        static_cast<void>(Destination::parse(text));
    });
}

} // namespace
