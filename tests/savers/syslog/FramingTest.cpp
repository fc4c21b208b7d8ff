// The framings over a server played by the test: RELP frames read and written, octet counting
// on a plain connection, and RELP's answers, each refusal said in the error.
#include "savers/syslog/connection/Addresses.h"
#include "savers/syslog/connection/Connector.h"
#include "savers/syslog/destination/Destination.h"
#include "savers/syslog/framing/OctetCounting.h"
#include "savers/syslog/framing/RelpFrame.h"
#include "savers/syslog/framing/RelpTransport.h"
#include "tests/kit/net/LoopbackListener.h"
#include "tests/support/SystemCallsForTests.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using savers::syslog::connection::PlainConnector;
using savers::syslog::destination::Destination;
using savers::syslog::framing::OctetCountingTransport;
using savers::syslog::framing::RelpFrame;
using savers::syslog::framing::RelpReader;
using savers::syslog::framing::RelpTransport;

// A plain connection to the destination, as the factory makes it for tcp:// and relp://.
std::unique_ptr<PlainConnector> plainConnector(const std::string& destination)
{
    // The caller gets sole ownership, which the tests hand on to the transport they build.
    return std::make_unique<PlainConnector>(
        savers::syslog::connection::endpointOf(Destination::parse(destination)));
}

// --- RELP frames ---------------------------------------------------------------------------

TEST(RelpFrame, EncodesWithAndWithoutData)
{
    // The length counts the data alone: "<14>1 - hi" is 10 bytes, the line feed 1 and "there" 5,
    // so 16, and the closing line feed is left out. The extra parentheses are needed because the
    // preprocessor would otherwise split the macro's arguments at the commas inside the braces.
    EXPECT_EQ((RelpFrame{2, "syslog", "<14>1 - hi\nthere"}.encode()),
              "2 syslog 16 <14>1 - hi\nthere\n");
    // Without data the blank after the length goes too: the line feed follows the 0 directly.
    EXPECT_EQ((RelpFrame{3, "close", ""}.encode()), "3 close 0\n");
}

struct ReadCase {
    std::string name;
    std::string bytes;
    // The frames that have to come out, including those completed before a malformed one.
    std::vector<RelpFrame> frames;
    // True where the reader has to throw, whether or not it gave good frames first.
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
        // A fresh reader for each pass, since it keeps unfinished bytes between calls and the
        // first pass must not leak into the second.
        RelpReader reader;
        // Declared outside the try block so that frames read before an error can still be checked.
        // The row "good_then_garbage" expects one frame and an error.
        std::vector<RelpFrame> frames;
        bool malformed = false;
        try {
            const std::size_t step = byteByByte ? 1 : GetParam().bytes.size();
            for (std::size_t at = 0; at < GetParam().bytes.size(); at += step) {
                reader.add(GetParam().bytes.data() + at,
                           std::min(step, GetParam().bytes.size() - at));
                // One chunk can complete several frames, so the reader is drained before more is
                // added. An empty result means that the bytes so far hold no further whole frame,
                // which is no error.
                while (const auto frame = reader.next()) {
                    frames.push_back(*frame);
                }
            }
        } catch (const std::runtime_error& error) {
            malformed = true;
            EXPECT_NE(std::string(error.what()).find("malformed RELP frame"), std::string::npos);
        }
        EXPECT_EQ(malformed, GetParam().malformed) << "byte by byte: " << byteByByte;
        // Fatal on a mismatch, because the loop below indexes both vectors by the same position.
        ASSERT_EQ(frames.size(), GetParam().frames.size()) << "byte by byte: " << byteByByte;
        for (std::size_t index = 0; index < frames.size(); ++index) {
            EXPECT_EQ(frames[index].txnr, GetParam().frames[index].txnr);
            EXPECT_EQ(frames[index].command, GetParam().frames[index].command);
            EXPECT_EQ(frames[index].data, GetParam().frames[index].data);
        }
    }
}

// Line feeds inside the data are counted as data: the answer to open has 6 + 1 + 14 + 1 + 15 = 37
// bytes, and only the line feed after them ends the frame. "incomplete" announces 6 bytes and
// brings 5, so it gives neither a frame nor an error. "length_too_long" must fail on the number
// itself, with no data behind it.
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
        // Refused also when the whole command has arrived in one read.
        ReadCase{"command_too_long", "1 " + std::string(33, 'x') + " 0\n", {}, true},
        ReadCase{
            "good_then_garbage", "2 rsp 6 200 OK\nHTTP/1.1 400\n", {{2, "rsp", "200 OK"}}, true}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// Everything the peer sends on fd until it closes or limit passes.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit)
{
    // Also returned when the limit passes first, so a caller sees a timeout only as missing bytes.
    // The descriptor stays open and is the caller's to close.
    std::string all;
    std::array<char, 4096> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        // Waits in slices of 50 ms, so that a silent peer cannot keep the loop from looking at the
        // deadline.
        if (poll(&entry, 1, 50) != 1) {
            continue;
        }
        const ssize_t count = read(fd, buffer.data(), buffer.size());
        // Zero is the peer's orderly close and a negative count an error. Both end the reading
        // with what has arrived so far.
        if (count <= 0) {
            break;
        }
        all.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return all;
}

TEST(OctetCountingTransport, FramesByOctetCountingAndReachesAnIpv6Literal)
{
    const Listener listener(AF_INET6);
    const std::string name = "tcp://[::1]:" + std::to_string(listener.port);
    {
        // Lives in its own block so that it is gone before the test reads. The reading can then
        // end at the close of the connection and need not use up its time limit.
        OctetCountingTransport transport(plainConnector(name));
        // Sending works although nothing has accepted yet: the kernel completes the connection on
        // the listening socket and buffers the bytes.
        transport.send("<14>1 - hello");
        transport.send("two\nlines");
    }
    const int connection = listener.accept(std::chrono::milliseconds(2000));
    ASSERT_GE(connection, 0);
    // Each frame is the byte count, a blank and the message, with nothing after it: "<14>1 -
    // hello" has 13 bytes and "two\nlines" has 9, the line feed being counted like any other byte.
    // The second count therefore follows "hello" directly.
    EXPECT_EQ(readUntilClosed(connection, std::chrono::milliseconds(2000)),
              "13 <14>1 - hello9 two\nlines");
    close(connection);
}

// A long message's parts go out together, in as few writes as the socket takes: one write a
// part made a megabyte 130 writes, and as many polls.
TEST(OctetCountingTransport, WritesTheFramesOfAMessagesPartsTogether)
{
    // Static, so that the replacement below can count without capturing anything.
    static std::atomic<int> sends{0};
    const auto counting = kit::testing::replace(
        &kit::SystemCalls::send, [](int fd, const void* data, std::size_t size, int flags) {
            ++sends;
            // Passes the call on to the real function, so the data still travels and only the
            // number of calls is observed.
            return ::send(fd, data, size, flags);
        });
    const Listener listener(AF_INET);
    std::string received;
    // The parts come to 130 times 8005 bytes, about a megabyte, which the socket buffers may not
    // hold. Reading has to run alongside the sending, or the sender could wait for room that never
    // comes.
    std::thread reader([&] {
        const int connection = listener.accept(std::chrono::milliseconds(2000));
        if (connection >= 0) {
            received = readUntilClosed(connection, std::chrono::milliseconds(10000));
            close(connection);
        }
    });
    const std::vector<std::string> parts(130, std::string(8000, 'p'));
    std::string expected;
    for (const std::string& part : parts) {
        // The frame of one part: "8000 " is 5 bytes, so a frame takes 8005.
        expected += "8000 " + part;
    }
    std::size_t sent = 0;
    {
        // The block closes the transport before the join below, which lets the reader thread
        // finish at the end of the stream.
        OctetCountingTransport transport(
            plainConnector("tcp://127.0.0.1:" + std::to_string(listener.port)));
        transport.sendParts(parts, sent);
    }
    // Has to come before received is looked at. The thread writes that string without a lock, and
    // the join is what makes it visible here.
    reader.join();
    EXPECT_EQ(sent, parts.size());
    // Compared as a plain condition, so that a failure prints two sizes and not two strings of a
    // megabyte each.
    EXPECT_TRUE(received == expected) << received.size() << " bytes of " << expected.size();
    // Fewer than one call for every two of the 130 parts. The exact number depends on how much the
    // socket takes at a time, so it is not fixed here.
    EXPECT_LT(sends.load(), 65);
}

// Plays a RELP server for one session: answers "open" and "syslog" with the given bytes
// ("%T" stands for the command's transaction number), or hangs up where a reply is empty.
// With held > 1 it answers the syslog commands only once that many have arrived, all together.
class FakeRelpServer {
public:
    FakeRelpServer(std::string openReply, std::string syslogReply, std::size_t held = 1)
        : openReply(std::move(openReply)), syslogReply(std::move(syslogReply)), held(held),
          thread([this] { serve(); })
    {
    }
    // Waits for the session to end, which happens when the client closes or one of the 3-second
    // waits runs out. Tests declare the server before the transport, so the transport is destroyed
    // first and the join need not wait for a timeout.
    ~FakeRelpServer() { thread.join(); }
    // Neither copied nor moved: the thread holds this object's address for as long as it runs.
    FakeRelpServer(const FakeRelpServer&) = delete;
    FakeRelpServer& operator=(const FakeRelpServer&) = delete;
    FakeRelpServer(FakeRelpServer&&) = delete;
    FakeRelpServer& operator=(FakeRelpServer&&) = delete;

    // Usable as soon as the constructor returns, since the listener is the first member to be set
    // up.
    int port() const { return listener.port; }

private:
    void serve()
    {
        const int connection = listener.accept(std::chrono::milliseconds(3000));
        // No client came within the limit. Returning lets the destructor's join end even when a
        // test fails before it connects.
        if (connection < 0) {
            return;
        }
        RelpReader reader;
        std::array<char, 4096> buffer{};
        std::string answers; // held back
        std::size_t commands = 0;
        // Carries the hang-up out of the inner loop, where a break alone would only leave the
        // frames and go back to polling.
        bool open = true;
        // The cap on rounds bounds the session even against a client that keeps sending.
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
            // A single read may bring several commands, and each needs its own answer.
            while (const auto frame = reader.next()) {
                // Any other command, such as close, gets an empty answer under its own number, so
                // cases need to script only the two replies they are about.
                std::string reply = frame->command == "open"     ? openReply
                                    : frame->command == "syslog" ? syslogReply
                                                                 : "%T rsp 0\n";
                if (reply.empty()) {
                    open = false;
                    break;
                }
                // The reply is a copy, so the pattern is there again for the next command. Only
                // the first mark is replaced, and a reply without one goes out as written, which
                // is how cases answer with a wrong transaction number.
                const std::size_t mark = reply.find("%T");
                if (mark != std::string::npos) {
                    reply.replace(mark, 2, std::to_string(frame->txnr));
                }
                answers += reply;
                // With held at 3, the first two syslog commands count to 1 and 2 and their answers
                // wait. The third makes the count 3, and all three answers leave in one send. The
                // open command is not counted, so its answer goes at once.
                if (frame->command == "syslog" && ++commands < held) {
                    continue;
                }
                // MSG_NOSIGNAL turns a write to a connection the client has closed into an error
                // return. Without it SIGPIPE would end the whole test program.
                send(connection, answers.data(), answers.size(), MSG_NOSIGNAL);
                answers.clear();
            }
        }
        close(connection);
    }

    // The order of the members matters: they are initialised as declared, and the thread starts
    // serving at once with all the others. The thread therefore has to stay last.
    Listener listener{AF_INET};
    std::string openReply;
    std::string syslogReply;
    std::size_t held;
    std::thread thread;
};

struct RelpCase {
    std::string name;
    // The word "good" stands for an accepting answer that the test fills in. An empty string makes
    // the server hang up on the open command.
    std::string openReply;
    // An empty string makes the server hang up when the message arrives. Where the session is
    // refused at open, this reply is not reached.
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
    // The length is 6 + 1 + 14 + 1 + 19 = 41, since "commands=syslog,foo" has 19 bytes. The extra
    // command checks that syslog is found in a list.
    const std::string goodOpen = "%T rsp 41 200 OK\nrelp_version=0\ncommands=syslog,foo\n";
    const RelpCase& expected = GetParam();
    FakeRelpServer server(expected.openReply.empty()     ? ""
                          : expected.openReply == "good" ? goodOpen
                                                         : expected.openReply,
                          expected.syslogReply);
    // Kept because the errors begin with this same destination text.
    const std::string name = "relp://127.0.0.1:" + std::to_string(server.port());
    RelpTransport transport(plainConnector(name));
    if (expected.error.empty()) {
        // Opening the session takes transaction 1 and the message takes 2, which is why some rows
        // can write 2 as a fixed number.
        EXPECT_NO_THROW(transport.send("<14>1 - hello"));
        return;
    }
    try {
        transport.send("<14>1 - hello");
        ADD_FAILURE() << "taken";
    } catch (const std::exception& error) {
        // The whole text is compared, so the destination prefix and the reason are both fixed.
        EXPECT_EQ(std::string(error.what()), "syslog " + name + ": " + expected.error);
    }
}

// "no_syslog_offered" shows that a 200 to open is not enough: the offered commands are checked as
// well. In the two rows with an escape, the raw control byte sent by the server has to appear in
// the error as the visible characters \x1b.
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
                             "malformed RELP frame: a number is missing"},
                    RelpCase{"command_no_server_sends", "good", "0 junk 0\n%T rsp 6 200 OK\n",
                             "the RELP server sent \"junk\" (transaction 0), a command no server "
                             "sends: a protocol error, so the session is closed"},
                    RelpCase{"command_with_an_escape", "good", "0 \x1b[2J 0\n",
                             "the RELP server sent \"\\x1b[2J\" (transaction 0), a command no "
                             "server sends: a protocol error, so the session is closed"},
                    RelpCase{"answer_twice", "good", "2 rsp 6 200 OK\n2 rsp 6 200 OK\n",
                             "the RELP server answered transaction 2, which nothing awaits: a "
                             "protocol error, so the session is closed"},
                    RelpCase{"refusal_with_an_escape", "good", "%T rsp 12 500 \x1b[2Jgone\n",
                             "the RELP server did not take the message: 500 \\x1b[2Jgone"}),
    [](const testing::TestParamInfo<RelpCase>& info) { return info.param.name; });

// A long message's parts go out without waiting for each answer: this server answers none
// before it has all three.
TEST(RelpTransport, SendsAMessagesPartsTogetherAndCountsEachPartTaken)
{
    const std::string open = "%T rsp 41 200 OK\nrelp_version=0\ncommands=syslog,foo\n";
    const std::vector<std::string> parts{"<14>1 - [part 1/3] a", "<14>1 - [part 2/3] b",
                                         "<14>1 - [part 3/3] c"};
    {
        // Holding back three answers means that a sender waiting for the first one before it sends
        // the second would get none, and would fail the time check below.
        FakeRelpServer server(open, "%T rsp 6 200 OK\n", parts.size());
        RelpTransport transport(
            plainConnector("relp://127.0.0.1:" + std::to_string(server.port())));
        std::size_t sent = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NO_THROW(transport.sendParts(parts, sent));
        // Far below the server's 3-second wait, so a pass cannot come from some timeout running
        // out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
        EXPECT_EQ(sent, parts.size());
    }
    // A part refused: the message is not taken, and its retry begins at that part.
    FakeRelpServer server(open, "%T rsp 11 500 no room\n");
    const std::string name = "relp://127.0.0.1:" + std::to_string(server.port());
    RelpTransport transport(plainConnector(name));
    std::size_t sent = 0;
    try {
        // This server holds nothing back and refuses each part with a 500.
        transport.sendParts(parts, sent);
        ADD_FAILURE() << "taken";
    } catch (const savers::syslog::framing::RefusedMessage& error) {
        EXPECT_EQ(std::string(error.what()),
                  "syslog " + name + ": the RELP server did not take the message: 500 no room");
    }
    // The very first part was refused, so none counts as taken and a retry would start at index 0.
    EXPECT_EQ(sent, 0U);
}

struct RunCase {
    std::string name;
    // Answers the one message of the run, followed in some rows by something nobody asked for.
    std::string syslogReply;
    std::string error; // empty: the answer comes back, taken
};

void PrintTo(const RunCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class RelpRunAnswers : public testing::TestWithParam<RunCase> {};

// The spool's way, a run sent and its answers read back: what the server adds unasked is a
// protocol error that ends the session, said in the error.
TEST_P(RelpRunAnswers, ComeBackInOrderAndNothingUnaskedIsTaken)
{
    FakeRelpServer server("%T rsp 41 200 OK\nrelp_version=0\ncommands=syslog,foo\n",
                          GetParam().syslogReply);
    const std::string name = "relp://127.0.0.1:" + std::to_string(server.port());
    RelpTransport transport(plainConnector(name));
    // Returns a transaction number for each message, and the answers are matched to the messages
    // by it later.
    const std::vector<std::uint64_t> numbers = transport.sendRun({"<14>1 - hello"});
    ASSERT_EQ(numbers.size(), 1U);
    std::vector<savers::syslog::framing::Transport::Answer> answers;
    std::string error;
    // One deadline is shared by the loop and the calls inside it, so repeated waits cannot add up
    // beyond 3 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    try {
        // A call may come back with no answers yet, so it is repeated until there is one or the
        // time is up.
        while (answers.empty() && std::chrono::steady_clock::now() < deadline) {
            answers = transport.answers(deadline);
        }
        // What came behind the answer is found at the next look, before a message goes.
        static_cast<void>(transport.connection());
    } catch (const std::exception& thrown) {
        error = thrown.what();
    }
    if (GetParam().error.empty()) {
        EXPECT_EQ(error, "");
        ASSERT_EQ(answers.size(), 1U);
        // The answer carries the number that sendRun gave, which is how a caller knows which
        // message was taken.
        EXPECT_EQ(answers[0].number, numbers[0]);
        EXPECT_TRUE(answers[0].taken);
        return;
    }
    EXPECT_EQ(error, "syslog " + name + ": " + GetParam().error);
    // Zero means that there is no session: after a protocol error the transport must not go on
    // using the connection.
    EXPECT_EQ(transport.connection(), 0U) << "the session lives on";
}

// The last two rows differ in timing. Number 9 arrives when 2 has been answered and nothing is
// outstanding, while 5 arrives when 2 is still awaited, and each has its own wording.
INSTANTIATE_TEST_SUITE_P(
    Servers, RelpRunAnswers,
    testing::Values(RunCase{"taken", "%T rsp 6 200 OK\n", ""},
                    RunCase{"command_no_server_sends", "%T rsp 6 200 OK\n0 junk 0\n",
                            "the RELP server sent \"junk\" (transaction 0), a command no server "
                            "sends: a protocol error, so the session is closed"},
                    RunCase{"answer_nothing_awaits", "%T rsp 6 200 OK\n9 rsp 6 200 OK\n",
                            "the RELP server answered transaction 9, which nothing awaits: a "
                            "protocol error, so the session is closed"},
                    RunCase{"answer_to_another_transaction", "5 rsp 6 200 OK\n",
                            "the RELP server answered transaction 5 where 2 was expected"}),
    [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

} // namespace
