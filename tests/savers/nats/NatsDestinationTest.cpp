// The saver's argument, read without a server.
#include "savers/nats/NatsDestination.h"
#include "tests/support/OtherSaversArgument.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using savers::nats::NatsDestination;
using savers::nats::subjectMatches;

TEST(NatsDestination, ReadsServersSubjectAndSettings)
{
    // Three forms of server in one list: a bare name, which gets port 4222, an IPv6 address that
    // keeps its brackets, and an address with the lowest port allowed. The scheme is repeated
    // before each of them.
    const NatsDestination plain =
        NatsDestination::parse("nats://a.example,[::1]:4223,10.0.0.1:1/ev.app?stream=EV");
    EXPECT_FALSE(plain.tls);
    EXPECT_EQ(plain.servers, (std::vector<std::string>{"nats://a.example:4222", "nats://[::1]:4223",
                                                       "nats://10.0.0.1:1"}));
    EXPECT_EQ(plain.subject, "ev.app");
    EXPECT_EQ(plain.stream, "EV");
    // Neither setting is in the argument, so these are the defaults: one replica, and -1 where no
    // max_bytes was given.
    EXPECT_EQ(plain.replicas, 1);
    EXPECT_EQ(plain.maxBytes, -1);

    const NatsDestination tls = NatsDestination::parse(
        "tls://h/ev?stream=EV&replicas=3&max_bytes=2G&max_age=7d&ca=c%20a.pem&name=n&cert=c&key=k");
    EXPECT_TRUE(tls.tls);
    EXPECT_EQ(tls.servers, std::vector<std::string>{"tls://h:4222"});
    EXPECT_EQ(tls.replicas, 3);
    // 2G is 2147483648, one more than a 32-bit int holds, hence the LL that makes the product 64
    // bits wide.
    EXPECT_EQ(tls.maxBytes, 2LL * 1024 * 1024 * 1024);
    // 7d comes out as 604800 seconds.
    EXPECT_EQ(tls.maxAgeSeconds, 7 * 24 * 3600);
    // %20 is decoded to a space, so a file name may hold characters that the argument itself
    // cannot.
    EXPECT_EQ(tls.ca, "c a.pem");
    // The label shows the port that was filled in and leaves out the settings.
    EXPECT_EQ(tls.label(), "tls://h:4222/ev");

    // The spool settings land in a struct of their own, where 1M is 1048576 bytes.
    const NatsDestination spooled =
        NatsDestination::parse("nats://h/ev?stream=EV&spool=a.spool&spool_max=1M");
    EXPECT_EQ(spooled.spool.file, "a.spool");
    EXPECT_EQ(spooled.spool.maxBytes, 1024 * 1024);
}

struct Refused {
    std::string argument;
    // A part of the message that tells this refusal from others, not its whole text, so the
    // wording around it may change.
    std::string says;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Refused.
// Without it a failing case would be shown as raw bytes instead of its argument.
void PrintTo(const Refused& param, std::ostream* out)
{
    *out << param.argument;
}

class NatsDestinationRefused : public testing::TestWithParam<Refused> {};

TEST_P(NatsDestinationRefused, SaysWhy)
{
    try {
        NatsDestination::parse(GetParam().argument);
        // FAIL() records the failure and returns, so the handler below does not swallow it. An
        // exception that is not a std::runtime_error passes the handler and fails the test as
        // well.
        FAIL() << "taken";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().says), std::string::npos)
            << error.what();
    }
}

// Ranges are tried just outside their ends: ports 0 and 65536 against 1 to 65535, replicas 0 and 6
// against 1 to 5. The argument with u:p@ comes twice because its message must name both creds=FILE
// and the user with a password file, and a case checks one fragment.
INSTANTIATE_TEST_SUITE_P(
    Arguments, NatsDestinationRefused,
    testing::Values(
        Refused{"http://h/ev?stream=S", "neither nats:// nor tls://"},
        Refused{"nats://h?stream=S", "subject is missing"},
        Refused{"nats://h/?stream=S", "subject is missing"},
        Refused{"nats://h/ev.*?stream=S", "wildcard"},
        Refused{"nats://h/ev.>?stream=S", "wildcard"},
        Refused{"nats://h/ev..a?stream=S", "empty token"},
        Refused{"nats://h/.ev?stream=S", "empty token"},
        Refused{"nats://h/ev a?stream=S", "space or control"},
        Refused{"nats://h,/ev?stream=S", "no host"},
        Refused{"nats://h:0/ev?stream=S", "1 to 65535"},
        Refused{"nats://h:65536/ev?stream=S", "1 to 65535"},
        Refused{"nats://h:x/ev?stream=S", "1 to 65535"},
        Refused{"nats://[::1/ev?stream=S", "closing bracket"},
        Refused{"nats://[::1]x/ev?stream=S", "only :PORT"},
        Refused{"nats://u:p@h/ev?stream=S", "creds=FILE"},
        Refused{"nats://h/ev", "stream=NAME is missing"},
        Refused{"nats://h/ev?stream=a.b", "stream name"},
        Refused{"nats://h/ev?stream=S&replicas=0", "from 1 to 5"},
        Refused{"nats://h/ev?stream=S&replicas=6", "from 1 to 5"},
        Refused{"nats://h/ev?stream=S&max_bytes=1T", "not a size"},
        Refused{"nats://h/ev?stream=S&max_bytes=0", "more than 0"},
        Refused{"nats://h/ev?stream=S&max_age=10", "not an age"},
        Refused{"nats://h/ev?stream=S&ca=x", "TLS setting"},
        Refused{"tls://h/ev?stream=S&cert=x", "go together"},
        Refused{"nats://h/ev?stream=S&insecure=1", "unknown setting"},
        Refused{"nats://h/ev?stream=S&spool_max=lots", "spool_max"},
        Refused{"nats://h/ev?stream=S&stream=T", "twice"},
        Refused{"nats://u:p@h/ev?stream=S", "user=NAME&password_file=FILE"},
        Refused{"nats://h/ev?stream=S&storage=disk", "neither file nor memory"},
        Refused{"nats://h/ev?stream=S&duplicate_window=5", "not an age"},
        Refused{"nats://h/ev?stream=S&max_age=1h&duplicate_window=2h", "longer than max_age="},
        Refused{"nats://h/ev?stream=S&user=app", "go together"},
        Refused{"nats://h/ev?stream=S&password_file=p", "go together"},
        Refused{"nats://h/ev?stream=S&creds=c&token_file=t", "give one of them"},
        Refused{"nats://h/ev?stream=S&nkey=k&user=u&password_file=p", "give one of them"}));

// The list of settings is made from the saver's table: every key in its place, the TLS keys
// last, and the user with the password that goes with it.
TEST(NatsDestinationRefused, ListsEverySettingInTheLine)
{
    try {
        NatsDestination::parse("nats://h/ev?stream=S&insecure=1");
        FAIL() << "taken";
    } catch (const std::runtime_error& error) {
        // Compared whole, unlike the fragments above, so a setting added, renamed or moved in the
        // list has to be changed here too.
        EXPECT_EQ(std::string(error.what()),
                  "invalid NATS destination \"nats://h/ev?stream=S&insecure=1\" (unknown "
                  "setting \"insecure\"): the settings are stream=NAME, replicas=N, "
                  "max_bytes=SIZE, max_age=AGE, storage=file|memory, duplicate_window=AGE, "
                  "creds=FILE, user=NAME with password_file=FILE, token_file=FILE, "
                  "nkey=SEED_FILE, spool=FILE, spool_max=SIZE, and on tls:// ca=FILE, "
                  "name=NAME, cert=FILE and key=FILE");
    }
}

// The wrong libsaver.so linked: the refusal names the saver that takes the argument and the
// link that picks it, not this saver's forms.
TEST(NatsDestinationOfAnotherSaver, NamesThatSaverAndItsLink)
{
    // Each argument goes with the saver the refusal must name. The forms differ on purpose: some
    // have a scheme with slashes, unix: and journal: have none, and dbname=logs has no scheme at
    // all and is known by its key.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tcp://127.0.0.1:514", "syslog"},
        {"relp+tls://127.0.0.1:2514", "syslog"},
        {"unix:/dev/log", "syslog"},
        {"journal:", "journal"},
        {"postgresql://127.0.0.1/logs", "postgresql"},
        {"dbname=logs", "postgresql"},
    };
    expectOtherSaversArgumentsRefused("nats", cases, [](const std::string& text) {
        static_cast<void>(NatsDestination::parse(text));
    });
}

TEST(NatsSubjects, MatchAsTheServerMatches)
{
    struct Case {
        const char* pattern;
        const char* subject;
        bool matches;
    };
    // The wildcards differ in how many tokens they take: * stands for exactly one, so ev.* does
    // not match ev.a.b, while > stands for one or more at the end, so ev.> matches ev.a.b but not
    // ev. A pattern without wildcards has to match in full, so ev does not match ev.a.
    for (const Case& c :
         {Case{"ev.a", "ev.a", true}, Case{"ev.a", "ev.b", false}, Case{"ev.*", "ev.a", true},
          Case{"ev.*", "ev.a.b", false}, Case{"ev.>", "ev.a.b", true}, Case{"ev.>", "ev", false},
          Case{"*.a", "ev.a", true}, Case{">", "ev", true}, Case{"ev", "ev.a", false}}) {
        // The pattern goes first and the subject second; swapped, ev.* against ev.a would no
        // longer match. Both are printed on failure, since all cases share this one line.
        EXPECT_EQ(subjectMatches(c.pattern, c.subject), c.matches) << c.pattern << " " << c.subject;
    }
}

} // namespace
