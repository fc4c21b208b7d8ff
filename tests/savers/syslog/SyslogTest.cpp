// The syslog saver's classes one by one: destination parsing, the message header, the text's
// UTF-8 repair and splitting, RELP frames, and the saver's resumption of a message cut short.
#include "Destination.h"
#include "Endpoint.h"
#include "MessageFormat.h"
#include "MessageText.h"
#include "RelpFrame.h"
#include "RelpTransport.h"
#include "SocketAddress.h"
#include "SyslogSaver.h"
#include "TcpTransport.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Kind = Destination::Kind;

// --- destinations --------------------------------------------------------------------------

struct GoodDestination {
    // Also what GoogleTest prints for a failing case, through PrintTo below.
    std::string text;
    Kind kind;
    std::string host;
    // Remembers that the host stood in brackets, which the stripped host alone no longer shows.
    bool bracketed;
    // 0 for a Unix destination; a network destination never has 0, since parse rejects that port.
    int port;
    std::string path;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints. Without it a failing case would show up as a dump of the struct's bytes.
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
    // The text has to come through unchanged, as error messages quote it to say which destination
    // failed.
    EXPECT_EQ(parsed.text, expected.text);
}

// Ports 1 and 65535 are the ends of the accepted range; 0 and 65536 are among the rejected cases
// below. The zone in "fe80::1%lo" stays part of the host, and a Unix path may be relative. There
// is no name generator here because test names cannot hold the colons and slashes of these texts,
// so the cases are numbered instead.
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
    // A piece of the expected message, searched for rather than compared whole, so one reason can
    // serve several texts.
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
        // Reached only if parse returned. By default this records a failure and goes on, so the
        // catch block below does not mistake it for a rejection.
        ADD_FAILURE() << "accepted";
    } catch (const std::exception& error) {
        const std::string what = error.what();
        // The text is looked for together with its quotation marks, so that the empty destination
        // is checked too: its message must contain a pair of quotes with nothing between them.
        EXPECT_NE(what.find("\"" + bad.text + "\""), std::string::npos) << what;
        EXPECT_NE(what.find(bad.why), std::string::npos) << what;
        EXPECT_NE(what.find("tcp://HOST:PORT, udp://HOST:PORT, relp://HOST:PORT or unix:PATH"),
                  std::string::npos)
            << what;
        // The message must also show an example with brackets, as the list of forms alone does not
        // tell how to write an IPv6 address.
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

TEST(SocketAddress, ResolvesNamesAndLiteralsAndNamesTheDestinationWhenItCannot)
{
    // The literals are numeric and need no lookup. Together these four lines check that the
    // address family follows from the host or the Unix form, and the socket type from the scheme:
    // udp has to give a datagram socket.
    EXPECT_EQ(SocketAddress::resolve(Destination::parse("tcp://127.0.0.1:514")).family, AF_INET);
    EXPECT_EQ(SocketAddress::resolve(Destination::parse("relp://[::1]:514")).family, AF_INET6);
    EXPECT_EQ(SocketAddress::resolve(Destination::parse("udp://127.0.0.1:514")).type, SOCK_DGRAM);
    EXPECT_EQ(SocketAddress::resolve(Destination::parse("unix:/dev/log")).family, AF_UNIX);
    // Only the absence of an error is checked, since localhost may give an IPv4 or an IPv6 address
    // depending on the machine.
    EXPECT_NO_THROW(SocketAddress::resolve(Destination::parse("tcp://localhost:514")));
    // A name that does not resolve is tried through the real program with a private hosts
    // file (SyslogServerTest): here it would reach a DNS server.
    for (const std::string text : {"tcp://[127.0.0.1]:514"}) {
        // An IPv4 address in brackets has an acceptable form, so parse lets it through and the
        // failure has to come from resolve. That gives a resolution error without any name being
        // looked up.
        try {
            SocketAddress::resolve(Destination::parse(text));
            ADD_FAILURE() << text << " resolved";
        } catch (const std::exception& error) {
            EXPECT_NE(
                std::string(error.what()).find("syslog destination " + text + ": cannot resolve"),
                std::string::npos)
                << error.what();
        }
    }
}

// --- the header ----------------------------------------------------------------------------

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a date's fields, in writing order
MessageFormat::Moment moment(int year, int month, int day, int hour, int minute, int second,
                             long microseconds, long offset)
{
    // Translates calendar values into what std::tm counts: years since 1900 and months from 0, so
    // 2026 and 12 become 126 and 11. The offset is in seconds east of UTC. The fields are set
    // directly, not through the system's time zone, so the expected headers are the same on every
    // machine.
    MessageFormat::Moment result;
    result.local.tm_year = year - 1900;
    result.local.tm_mon = month - 1;
    result.local.tm_mday = day;
    result.local.tm_hour = hour;
    result.local.tm_min = minute;
    result.local.tm_sec = second;
    result.local.tm_gmtoff = offset;
    result.microseconds = microseconds;
    return result;
}

struct HeaderCase {
    MessageFormat::Style style;
    ISaver::ImportanceMessage importance;
    MessageFormat::Moment at;
    // The whole header including its last blank, after which the message text follows directly.
    std::string header;
};

void PrintTo(const HeaderCase& testCase, std::ostream* out)
{
    *out << testCase.header;
}

class Header : public testing::TestWithParam<HeaderCase> {};

TEST_P(Header, ShowsSeverityTimeHostAppAndProcess)
{
    const HeaderCase& expected = GetParam();
    // The host and process number are fixed here, so the expected headers do not depend on the
    // machine running the test.
    const MessageFormat format(expected.style, "box-1.example.org", 4242);
    EXPECT_EQ(format.header(expected.importance, expected.at), expected.header);
}

using Style = MessageFormat::Style;

// The priority is 8 + 6 = 14 for Low. Microseconds are padded to six digits, so 123 becomes
// ".000123". Offsets need not be whole hours: -16200 seconds is -04:30 and 20700 is +05:45, while
// 0 is written "+00:00". Second 60, a leap second, must be printed as it is and not carried over
// into the next minute.
INSTANTIATE_TEST_SUITE_P(
    Formats, Header,
    testing::Values(
        // Facility user (1) times 8, plus severity: Low 6, Middle 5, High 4.
        HeaderCase{Style::Rfc5424, ISaver::Low, moment(2026, 12, 22, 18, 30, 0, 123, 3600),
                   "<14>1 2026-12-22T18:30:00.000123+01:00 box-1.example.org app 4242 - - "},
        HeaderCase{Style::Rfc5424, ISaver::Middle, moment(2026, 1, 2, 3, 4, 5, 999999, -16200),
                   "<13>1 2026-01-02T03:04:05.999999-04:30 box-1.example.org app 4242 - - "},
        HeaderCase{Style::Rfc5424, ISaver::High, moment(2027, 6, 30, 23, 59, 60, 0, 0),
                   "<12>1 2027-06-30T23:59:60.000000+00:00 box-1.example.org app 4242 - - "},
        HeaderCase{Style::Rfc5424, ISaver::High, moment(2026, 3, 1, 0, 0, 0, 500000, 20700),
                   "<12>1 2026-03-01T00:00:00.500000+05:45 box-1.example.org app 4242 - - "},
        // The local format: English month, day padded with a blank, no year, no host.
        HeaderCase{Style::Local, ISaver::Low, moment(2026, 1, 5, 7, 8, 9, 1, 3600),
                   "<14>Jan  5 07:08:09 app[4242]: "},
        HeaderCase{Style::Local, ISaver::Middle, moment(2026, 12, 22, 18, 30, 0, 0, 0),
                   "<13>Dec 22 18:30:00 app[4242]: "},
        HeaderCase{Style::Local, ISaver::High, moment(2026, 7, 14, 12, 0, 0, 0, -3600),
                   "<12>Jul 14 12:00:00 app[4242]: "}));

TEST(Header, TakesTheLocalOffsetOfTheMoment)
{
    const auto now = std::chrono::system_clock::now();
    const MessageFormat::Moment at = MessageFormat::Moment::at(now);
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Works out the expected offset and hour independently through the C library, so the test
    // holds in whatever time zone it runs, summer time included.
    std::tm local{};
    localtime_r(&seconds, &local);
    EXPECT_EQ(at.local.tm_gmtoff, local.tm_gmtoff);
    EXPECT_EQ(at.local.tm_hour, local.tm_hour);
    // The fraction must stay below one full second, otherwise it would no longer fit the six
    // digits the header gives it.
    EXPECT_GE(at.microseconds, 0);
    EXPECT_LT(at.microseconds, 1000000);
}

TEST(Header, RejectsAnImportanceOutOfRange)
{
    // The cast is needed because an int does not convert to an enum by itself. A value that is
    // none of the three importances must throw instead of yielding some priority.
    EXPECT_THROW(MessageFormat::severity(static_cast<ISaver::ImportanceMessage>(3)),
                 std::runtime_error);
}

TEST(Header, MachineNameIsOneWordOfPrintableAscii)
{
    const std::string name = MessageFormat::machineName();
    ASSERT_FALSE(name.empty());
    // The Rfc5424 header carries this name between blanks, and 255 is the longest host name that
    // format allows.
    EXPECT_LE(name.size(), 255U);
    for (const char letter : name) {
        // A blank inside the name would shift every later field of the header. The bounds leave
        // out the blank and control characters below it, as well as DEL, which comes right after
        // '~'.
        EXPECT_TRUE(letter > ' ' && letter <= '~') << name;
    }
}

// --- UTF-8 -----------------------------------------------------------------------------------

const std::string fffd = "\xEF\xBF\xBD";

struct Utf8Case {
    // Becomes the test's name through the lambda of the instantiation, so it may hold only
    // letters, digits and underscores and must be unique in its list. The other case types with a
    // name field follow the same rule.
    std::string name;
    std::string text;
    std::string valid;
};

void PrintTo(const Utf8Case& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class Utf8 : public testing::TestWithParam<Utf8Case> {};

// Where a part ends is the kit's (its sequence table); this is what the replacement adds: one
// U+FFFD for each part, whatever its length, and everything valid kept, controls included.
TEST_P(Utf8, ReplacesEachIllFormedPartOnce)
{
    EXPECT_EQ(validUtf8(GetParam().text), GetParam().valid);
}

// "\xE2\x82x" gives one U+FFFD, because E2 82 is the proper start of a three-byte character that
// merely breaks off. "\xE0\x80\xAF" gives three: after E0 the next byte must be at least A0, so E0
// stands alone, and 80 and AF are then stray continuation bytes. The case with controls passes its
// length of 5 explicitly, as the string would otherwise end at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8,
    testing::Values(Utf8Case{"ascii", "disk almost full", "disk almost full"},
                    Utf8Case{"empty", "", ""},
                    Utf8Case{"multibyte", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
                             "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
                    Utf8Case{"controls_kept", std::string("a\tb\0c", 5), std::string("a\tb\0c", 5)},
                    Utf8Case{"latin1", "caf\xE9!", "caf" + fffd + "!"},
                    Utf8Case{"stray_continuation", "\x80x", fffd + "x"},
                    Utf8Case{"two_bad_bytes", "\xFF\xFE", fffd + fffd},
                    Utf8Case{"truncated_at_end", "a\xC3", "a" + fffd},
                    Utf8Case{"truncated_three", "\xE2\x82x", fffd + "x"},
                    Utf8Case{"overlong_three", "\xE0\x80\xAF", fffd + fffd + fffd}),
    [](const testing::TestParamInfo<Utf8Case>& info) { return info.param.name; });

// --- parts ---------------------------------------------------------------------------------

struct SplitCase {
    std::string name;
    std::string text;
    // The largest size of a part in bytes, with its marker counted in.
    std::size_t limit;
    std::vector<std::string> parts;
};

void PrintTo(const SplitCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class Split : public testing::TestWithParam<SplitCase> {};

TEST_P(Split, CutsBetweenCharactersAndMarksEachPart)
{
    EXPECT_EQ(splitIntoParts(GetParam().text, GetParam().limit), GetParam().parts);
}

// The expected parts for 100 bytes at a limit of 17. Every part holds 4 bytes, even the first
// nine, whose marker "[part 1/25] " is one byte shorter and would leave room for 5: the room is
// reckoned from the longest marker. 25 times 4 gives the 100 bytes.
std::vector<std::string> twentyFiveParts()
{
    std::vector<std::string> parts;
    for (int place = 1; place <= 25; ++place) {
        parts.push_back("[part " + std::to_string(place) + "/25] xxxx");
    }
    return parts;
}

// A text within the limit comes back unmarked, and an empty one still gives one empty part. At a
// limit of 20 the 11 bytes of "[part 1/3] " leave 9, so 26 letters split into 9, 9 and 8. With
// room for 5, "abc" goes alone because the four-byte letter would make 7. In the last case 17 - 13
// leaves 4 bytes, hence 25 parts. Some literals are broken before a "d" because it would otherwise
// be read as another digit of the hexadecimal escape.
INSTANTIATE_TEST_SUITE_P(
    Texts, Split,
    testing::Values(
        SplitCase{"fits", "short", 10, {"short"}},
        SplitCase{"exactly_the_limit", "0123456789", 10, {"0123456789"}},
        SplitCase{"empty", "", 10, {""}},
        SplitCase{"three_parts",
                  "abcdefghijklmnopqrstuvwxyz",
                  20,
                  {"[part 1/3] abcdefghi", "[part 2/3] jklmnopqr", "[part 3/3] stuvwxyz"}},
        // Room for 5 bytes, but a 2-byte letter never straddles two parts.
        SplitCase{
            "never_inside_a_letter",
            "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4",
            16,
            {"[part 1/5] \xC3\xA4\xC3\xA4", "[part 2/5] \xC3\xA4\xC3\xA4",
             "[part 3/5] \xC3\xA4\xC3\xA4", "[part 4/5] \xC3\xA4\xC3\xA4",
             "[part 5/5] \xC3\xA4\xC3\xA4"}},
        SplitCase{"four_byte_letter",
                  "abc\xF0\x9F\x98\x80"
                  "defghijklm",
                  16,
                  {"[part 1/4] abc",
                   "[part 2/4] \xF0\x9F\x98\x80"
                   "d",
                   "[part 3/4] efghi", "[part 4/4] jklm"}},
        // 17 parts of 6 would need a two-digit count: the marker grows, the parts shrink.
        SplitCase{"count_needs_two_digits", std::string(100, 'x'), 17, twentyFiveParts()}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST(Split, LongMixedTextComesBackWholeInPartsWithinTheLimit)
{
    std::string text;
    // The length written into each line makes the lines differ, so a lost, repeated or swapped
    // stretch shows in the comparison at the end. Characters of two and three bytes make it likely
    // that a cut by bytes alone would fall inside one.
    while (text.size() < std::size_t{20} * 1024) {
        text += "line " + std::to_string(text.size()) + " gr\xC3\xBC\xC3\x9F\xE2\x82\xAC ";
    }
    const std::size_t limit = 8192 - 60;
    const std::vector<std::string> parts = splitIntoParts(text, limit);
    // Two parts could hold at most 2 * (8132 - 11) = 16242 bytes, too few for a text of over
    // 20480; three hold up to 24363. The loop below relies on this count for its markers.
    ASSERT_EQ(parts.size(), 3U);
    std::string joined;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        const std::string marker = "[part " + std::to_string(index + 1) + "/3] ";
        EXPECT_LE(parts[index].size(), limit);
        ASSERT_EQ(parts[index].compare(0, marker.size(), marker), 0) << parts[index].substr(0, 20);
        // A part cut inside a character would contain an ill-formed piece, which validUtf8 would
        // replace, so equality shows that each part is valid by itself.
        EXPECT_EQ(validUtf8(parts[index]), parts[index]) << "part " << index + 1;
        joined += parts[index].substr(marker.size());
    }
    EXPECT_EQ(joined, text);
}

TEST(Split, RefusesALimitWithNoRoomForText)
{
    // A marker with one-digit numbers takes 11 of the 12 bytes and leaves 1, which would mean 40
    // parts. Their markers, such as "[part 10/40] ", need 13 bytes, so no count works out and the
    // function must throw instead of looping or cutting empty parts.
    EXPECT_THROW(splitIntoParts(std::string(40, 'x'), 12), std::runtime_error);
}

// --- RELP frames ---------------------------------------------------------------------------

TEST(RelpFrame, EncodesWithAndWithoutData)
{
    // The length counts the data only: 10 bytes before the line feed, the line feed itself and 5
    // after it make 16. The line feed that ends the frame is not counted, and because of the
    // length the data may contain line feeds of its own.
    EXPECT_EQ((RelpFrame{2, "syslog", "<14>1 - hi\nthere"}.encode()),
              "2 syslog 16 <14>1 - hi\nthere\n");
    // With no data the length is 0 and the line feed follows at once, without a blank between.
    EXPECT_EQ((RelpFrame{3, "close", ""}.encode()), "3 close 0\n");
}

struct ReadCase {
    std::string name;
    std::string bytes;
    std::vector<RelpFrame> frames;
    // Whether the reader must throw at some point. Frames completed before that point are still
    // expected in the list above.
    bool malformed;
};

void PrintTo(const ReadCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class RelpRead : public testing::TestWithParam<ReadCase> {};

// Fed one byte at a time, and all at once: frames come out whole either way.
TEST_P(RelpRead, TakesCompleteFramesOnly)
{
    for (const bool byteByByte : {false, true}) {
        RelpReader reader;
        // Declared outside the try block, so frames read before an error are kept and can be
        // compared afterwards.
        std::vector<RelpFrame> frames;
        bool malformed = false;
        try {
            const std::size_t step = byteByByte ? 1 : GetParam().bytes.size();
            for (std::size_t at = 0; at < GetParam().bytes.size(); at += step) {
                reader.add(GetParam().bytes.data() + at,
                           std::min(step, GetParam().bytes.size() - at));
                // One call of add may complete several frames or none, so next is called until it
                // returns nothing. In "answer_then_serverclose", fed all at once, this loop takes
                // two frames after a single add.
                while (const auto frame = reader.next()) {
                    frames.push_back(*frame);
                }
            }
        } catch (const std::runtime_error& error) {
            malformed = true;
            EXPECT_NE(std::string(error.what()).find("malformed RELP frame"), std::string::npos);
        }
        EXPECT_EQ(malformed, GetParam().malformed) << "byte by byte: " << byteByByte;
        // An assertion and not an expectation, since the loop below indexes both lists by the same
        // position.
        ASSERT_EQ(frames.size(), GetParam().frames.size()) << "byte by byte: " << byteByByte;
        for (std::size_t index = 0; index < frames.size(); ++index) {
            EXPECT_EQ(frames[index].txnr, GetParam().frames[index].txnr);
            EXPECT_EQ(frames[index].command, GetParam().frames[index].command);
            EXPECT_EQ(frames[index].data, GetParam().frames[index].data);
        }
    }
}

// The 37 in "open_answer" covers three lines: 6 + 1 + 14 + 1 + 15. An incomplete frame is no
// error, as the rest may still come. "length_too_long" must fail on the number alone, without
// waiting for data of that size, and "good_then_garbage" must hand out its first frame before it
// throws.
INSTANTIATE_TEST_SUITE_P(
    Streams, RelpRead,
    testing::Values(
        ReadCase{"ok", "2 rsp 6 200 OK\n", {{2, "rsp", "200 OK"}}, false},
        ReadCase{"no_data", "3 rsp 0\n", {{3, "rsp", ""}}, false},
        ReadCase{"open_answer",
                 "1 rsp 37 200 OK\nrelp_version=0\ncommands=syslog\n",
                 {{1, "rsp", "200 OK\nrelp_version=0\ncommands=syslog"}},
                 false},
        ReadCase{"answer_then_serverclose",
                 "7 rsp 6 200 OK\n0 serverclose 0\n",
                 {{7, "rsp", "200 OK"}, {0, "serverclose", ""}},
                 false},
        ReadCase{"incomplete", "4 rsp 6 200 O", {}, false},
        ReadCase{"error_answer", "5 rsp 11 500 no room\n", {{5, "rsp", "500 no room"}}, false},
        ReadCase{"not_a_number", "x rsp 0\n", {}, true},
        ReadCase{"no_final_lf", "1 rsp 3 abcX", {}, true},
        ReadCase{"length_too_long", "1 rsp 99999999999 ", {}, true},
        ReadCase{"junk_after_length", "1 rsp 2x\n", {}, true},
        ReadCase{
            "good_then_garbage", "2 rsp 6 200 OK\nHTTP/1.1 400\n", {{2, "rsp", "200 OK"}}, true}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// --- a message cut short -------------------------------------------------------------------

// Takes messages, failing the calls listed in failAt (counted from 1).
class FakeTransport : public Transport {
public:
    // Keeps a reference to the test's list, because the saver takes ownership of the transport and
    // the test still has to see what was sent. The list must therefore outlive the saver.
    FakeTransport(std::vector<std::string>& sent, std::vector<int> failAt)
        : sent(sent), failAt(std::move(failAt))
    {
    }

    void send(const std::string& message) override
    {
        // Failed calls count as well, so the numbers in failAt refer to attempts, not to messages
        // delivered.
        ++calls;
        for (const int call : failAt) {
            if (call == calls) {
                throw std::runtime_error("syslog fake: connection lost");
            }
        }
        // Reached only by calls that succeed; a failed one leaves no trace in the list, as if the
        // message had never arrived.
        sent.push_back(message);
    }

private:
    std::vector<std::string>& sent;
    std::vector<int> failAt;
    int calls = 0;
};

TEST(SyslogSaver, RetryOfAMessageCutShortSendsOnlyTheMissingPartsWithTheSameHeader)
{
    std::vector<std::string> sent;
    // The calls run as follows: 1 sends part 1, 2 fails on part 2, 3 and 4 send parts 2 and 3 on
    // the retry, 5 fails on "first", and 6 sends "second".
    SyslogSaver saver(std::make_unique<FakeTransport>(sent, std::vector<int>{2, 5}),
                      MessageFormat(Style::Rfc5424, "host", 1));
    const std::string longText(20000, 'a');

    EXPECT_THROW(saver.Save(longText, ISaver::High), std::runtime_error); // part 2 fails
    ASSERT_EQ(sent.size(), 1U);
    saver.Save(longText, ISaver::High); // parts 2 and 3
    ASSERT_EQ(sent.size(), 3U);
    // Taken from the part sent before the failure. The parts sent by the retry must start with the
    // same bytes, time included, although they go out later, so that the receiver can see they
    // belong together.
    const std::string header = sent[0].substr(0, sent[0].find("[part"));
    for (std::size_t index = 0; index < sent.size(); ++index) {
        EXPECT_EQ(sent[index].compare(0, header.size(), header), 0);
        // 11 is the length of "[part 1/3] ". Checking the numbers in order shows that part 1 was
        // not sent again and that none was skipped.
        EXPECT_EQ(
            sent[index].compare(header.size(), 11, "[part " + std::to_string(index + 1) + "/3] "),
            0)
            << sent[index].substr(0, 80);
        EXPECT_LE(sent[index].size(), SyslogSaver::partLimit);
    }

    // A failure of a whole message, then a different one: nothing of the old one is resent.
    EXPECT_THROW(saver.Save("first", ISaver::Low), std::runtime_error); // call 5
    saver.Save("second", ISaver::Low);
    ASSERT_EQ(sent.size(), 4U);
    // A message that fits into one piece has no marker, so its text follows the header's " - - "
    // directly. This also shows that the new text was sent and not "first".
    EXPECT_NE(sent[3].find(" - - second"), std::string::npos) << sent[3];
}

// --- transports against a server played by the test ---------------------------------------

// A listening socket on a loopback address, port chosen by the kernel.
class Listener {
public:
    explicit Listener(int family, int backlog = 4)
        : fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        // Zeroed and large enough for either family. The port stays 0, which asks the kernel to
        // choose a free one.
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET6) {
            auto* six = reinterpret_cast<sockaddr_in6*>(&address);
            six->sin6_family = AF_INET6;
            six->sin6_addr = in6addr_loopback;
            length = sizeof *six;
        } else {
            auto* four = reinterpret_cast<sockaddr_in*>(&address);
            four->sin_family = AF_INET;
            four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *four;
        }
        auto* any = reinterpret_cast<sockaddr*>(&address);
        // The order matters: the port is known only after bind, and getsockname then writes it
        // into the address. If socket failed, fd is -1 and bind fails, so that case ends here too.
        if (bind(fd, any, length) != 0 || listen(fd, backlog) != 0 ||
            getsockname(fd, any, &length) != 0) {
            // The destructor does not run for an object whose constructor throws, so the
            // descriptor has to be closed here.
            close(fd);
            throw std::runtime_error("cannot listen on loopback");
        }
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
    ~Listener() { close(fd); }
    // A copy would close the same descriptor a second time, when the number may already belong to
    // another socket.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    Listener(Listener&&) = delete;
    Listener& operator=(Listener&&) = delete;

    // The next connection, or -1 if none comes within limit.
    int accept(std::chrono::milliseconds limit) const
    {
        pollfd entry{fd, POLLIN, 0};
        // A timeout gives 0 and an error -1, and both count as no connection. Waiting here first
        // keeps a test from blocking forever in accept when the client never connects.
        if (poll(&entry, 1, static_cast<int>(limit.count())) != 1) {
            return -1;
        }
        // The caller owns the returned descriptor and has to close it.
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

    int port = 0;

private:
    int fd;
};

// Everything the peer sends on fd until it closes or limit passes.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit)
{
    std::string all;
    std::array<char, 4096> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        // Waits in steps of 50 milliseconds so that the deadline is checked again even when
        // nothing arrives.
        if (poll(&entry, 1, 50) != 1) {
            continue;
        }
        const ssize_t count = read(fd, buffer.data(), buffer.size());
        // 0 means the peer closed its side, a negative count an error. Either way what was read so
        // far is returned, and the caller still has to close fd.
        if (count <= 0) {
            break;
        }
        all.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return all;
}

TEST(TcpTransport, FramesByOctetCountingAndReachesAnIpv6Literal)
{
    const Listener listener(AF_INET6);
    const std::string name = "tcp://[::1]:" + std::to_string(listener.port);
    {
        // The transport lives only in this block and is gone before the test accepts. That works
        // because the kernel completes the connection and holds its bytes in the listener's
        // backlog without anyone calling accept.
        TcpTransport transport(SocketAddress::resolve(Destination::parse(name)), name);
        transport.send("<14>1 - hello");
        transport.send("two\nlines");
    }
    const int connection = listener.accept(std::chrono::milliseconds(2000));
    ASSERT_GE(connection, 0);
    // Each message is preceded by its length in bytes and a blank, 13 and 9 here, and nothing
    // separates the frames. The line feed in the second is therefore plain data and does not end
    // it.
    EXPECT_EQ(readUntilClosed(connection, std::chrono::milliseconds(2000)),
              "13 <14>1 - hello9 two\nlines");
    close(connection);
}

SocketAddress loopback(const std::string& host, int port)
{
    // An IPv6 host has to be passed with its brackets, as the text goes through the ordinary
    // parser.
    return SocketAddress::resolve(Destination::parse("tcp://" + host + ":" + std::to_string(port)));
}

// An address that answers nothing, as a host that drops packets does: a listener whose
// backlog of one the test fills, so that the kernel drops every further SYN.
class DroppingAddress {
public:
    DroppingAddress() : filler(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const SocketAddress address = loopback("[::1]", listener.port);
        // This connection is never accepted, so it stays in the queue and occupies its only place.
        if (::connect(filler, address.get(), address.length) != 0) {
            close(filler);
            throw std::runtime_error("cannot fill the backlog of [::1]:" +
                                     std::to_string(listener.port));
        }
    }
    ~DroppingAddress() { close(filler); }
    DroppingAddress(const DroppingAddress&) = delete;
    DroppingAddress& operator=(const DroppingAddress&) = delete;
    DroppingAddress(DroppingAddress&&) = delete;
    DroppingAddress& operator=(DroppingAddress&&) = delete;

    int port() const { return listener.port; }

private:
    // Declared before filler, so it is already listening when the constructor's body connects to
    // it. Linux queues one connection more than the backlog says, so 0 leaves room for exactly the
    // filler.
    Listener listener{AF_INET6, 0};
    int filler;
};

TEST(Endpoint, GivesEachAddressItsShareOfTheTimeAndStartsWithTheOneThatLastWorked)
{
    using std::chrono::milliseconds;
    using Clock = Socket::Clock;
    const DroppingAddress silent;
    // Held by a pointer so that the test can close it midway and turn an address that worked into
    // one that refuses.
    auto open = std::make_unique<Listener>(AF_INET);
    // Kept separately because the expected message needs the port after the listener is gone.
    const int openPort = open->port;
    Endpoint endpoint({loopback("[::1]", silent.port()), loopback("127.0.0.1", openPort)},
                      "tcp://name:1");

    // The silent first address gets half the time, the second the rest.
    Clock::time_point start = Clock::now();
    EXPECT_TRUE(endpoint.connect(start + milliseconds(1000)).isOpen());
    // Half of 1000 milliseconds is 500, and 10 are allowed for the clock's granularity. A shorter
    // time would mean that the silent address was skipped or given less than its share.
    EXPECT_GE(Clock::now() - start, milliseconds(490));

    // The next connection starts with the address that worked.
    start = Clock::now();
    EXPECT_TRUE(endpoint.connect(start + milliseconds(1000)).isOpen());
    // Had it started with the silent address again, at least its 500 milliseconds would have
    // passed.
    EXPECT_LT(Clock::now() - start, milliseconds(490));

    // Refused at once there, the silent one gets all that is left; both are named.
    open.reset();
    start = Clock::now();
    try {
        endpoint.connect(start + milliseconds(1000));
        ADD_FAILURE() << "connected";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  "syslog tcp://name:1: cannot connect: 127.0.0.1:" + std::to_string(openPort) +
                      ": Connection refused; [::1]:" + std::to_string(silent.port()) +
                      ": no answer within the time limit");
    }
    EXPECT_GE(Clock::now() - start, milliseconds(990));
    // Generous on purpose, so that a busy machine does not fail the test; it only rules out that
    // the time limit was ignored.
    EXPECT_LT(Clock::now() - start, milliseconds(3000));
}

// Plays a RELP server for one session: answers "open" and "syslog" with the given bytes
// ("%T" stands for the command's transaction number), or hangs up where a reply is empty.
class FakeRelpServer {
public:
    FakeRelpServer(std::string openReply, std::string syslogReply)
        : openReply(std::move(openReply)), syslogReply(std::move(syslogReply)),
          thread([this] { serve(); })
    {
    }
    // Waits for the session to end. Without the join, destroying a thread that is still joinable
    // would terminate the program.
    ~FakeRelpServer() { thread.join(); }
    FakeRelpServer(const FakeRelpServer&) = delete;
    FakeRelpServer& operator=(const FakeRelpServer&) = delete;
    FakeRelpServer(FakeRelpServer&&) = delete;
    FakeRelpServer& operator=(FakeRelpServer&&) = delete;

    int port() const { return listener.port; }

private:
    void serve()
    {
        const int connection = listener.accept(std::chrono::milliseconds(3000));
        if (connection < 0) {
            return;
        }
        RelpReader reader;
        std::array<char, 4096> buffer{};
        bool open = true;
        // The number of rounds is bounded, and each wait lasts at most 3 seconds, so that a client
        // that misbehaves cannot keep the destructor waiting without end.
        for (int round = 0; open && round < 100; ++round) {
            pollfd entry{connection, POLLIN, 0};
            if (poll(&entry, 1, 3000) != 1) {
                break;
            }
            const ssize_t count = read(connection, buffer.data(), buffer.size());
            if (count <= 0) {
                break;
            }
            reader.add(buffer.data(), static_cast<std::size_t>(count));
            while (const auto frame = reader.next()) {
                // Any other command, such as "close", gets an empty answer, so a client that ends
                // its session properly is not left waiting.
                std::string reply = frame->command == "open"     ? openReply
                                    : frame->command == "syslog" ? syslogReply
                                                                 : "%T rsp 0\n";
                if (reply.empty()) {
                    // The break leaves only the loop over frames; this flag ends the outer loop,
                    // and the connection is then closed without an answer.
                    open = false;
                    break;
                }
                const std::size_t mark = reply.find("%T");
                if (mark != std::string::npos) {
                    // Only the first mark is replaced. A reply without one is sent as it stands,
                    // which lets a case answer with a wrong transaction number, such as "7 rsp 6
                    // 200 OK".
                    reply.replace(mark, 2, std::to_string(frame->txnr));
                }
                // The client may already have closed the connection. MSG_NOSIGNAL turns the
                // SIGPIPE that would end the whole test program into an ordinary error, which is
                // ignored here.
                send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        close(connection);
    }

    Listener listener{AF_INET};
    std::string openReply;
    std::string syslogReply;
    // Declared last, so that the listener and both replies are ready before serve starts to use
    // them on the new thread.
    std::thread thread;
};

struct RelpCase {
    std::string name;
    std::string openReply;
    std::string syslogReply;
    std::string error; // empty: the message is taken
};

void PrintTo(const RelpCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class RelpAnswers : public testing::TestWithParam<RelpCase> {};

TEST_P(RelpAnswers, TakeTheMessageOnlyOn200AndSayWhyNot)
{
    // 41 is the length of the three lines without the final line feed: 6 + 1 + 14 + 1 + 19. The
    // extra "foo" checks that syslog is found within a list of commands.
    const std::string goodOpen = "%T rsp 41 200 OK\nrelp_version=0\ncommands=syslog,foo\n";
    const RelpCase& expected = GetParam();
    FakeRelpServer server(expected.openReply.empty()     ? ""
                          : expected.openReply == "good" ? goodOpen
                                                         : expected.openReply,
                          expected.syslogReply);
    const std::string name = "relp://127.0.0.1:" + std::to_string(server.port());
    // Declared after server and so destroyed before it, as the server's destructor waits for a
    // thread that may still be reading from this connection. The constructor stands outside the
    // try block: a refused session, too, must be reported by send.
    RelpTransport transport(SocketAddress::resolve(Destination::parse(name)), name);
    if (expected.error.empty()) {
        EXPECT_NO_THROW(transport.send("<14>1 - hello"));
        return;
    }
    try {
        transport.send("<14>1 - hello");
        ADD_FAILURE() << "taken";
    } catch (const std::exception& error) {
        // Compared whole, so every error must begin with the destination, including one that comes
        // from the frame reader, as in the "garbage" case.
        EXPECT_EQ(std::string(error.what()), "syslog " + name + ": " + expected.error);
    }
}

// The 2 in "where 2 was expected" arises because "open" is transaction 1 and the first message
// follows it. "0 serverclose 0" carries no mark, since the server sends it on its own account and
// not as an answer. In "session_refused" and "no_syslog_offered" the second reply is empty because
// the client must give up before it sends the message.
INSTANTIATE_TEST_SUITE_P(
    Servers, RelpAnswers,
    testing::Values(RelpCase{"taken", "good", "%T rsp 6 200 OK\n", ""},
                    RelpCase{"session_refused", "%T rsp 8 500 busy\n", "",
                             "the RELP server refused the session: 500 busy"},
                    RelpCase{"no_syslog_offered", "%T rsp 31 200 OK\nrelp_version=0\ncommands=\n",
                             "", "the RELP server does not offer the syslog command"},
                    RelpCase{"message_refused", "good", "%T rsp 11 500 no room\n",
                             "the RELP server did not take the message: 500 no room"},
                    RelpCase{"hung_up_before_answering", "good", "",
                             "the RELP server closed the connection before it answered"},
                    RelpCase{"server_closes", "good", "0 serverclose 0\n",
                             "the RELP server closed the session"},
                    RelpCase{"answer_to_another_transaction", "good", "7 rsp 6 200 OK\n",
                             "the RELP server answered transaction 7 where 2 was expected"},
                    RelpCase{"garbage", "good", "HTTP/1.1 400 Bad Request\n",
                             "malformed RELP frame: a number is missing"}),
    [](const testing::TestParamInfo<RelpCase>& info) { return info.param.name; });

} // namespace
