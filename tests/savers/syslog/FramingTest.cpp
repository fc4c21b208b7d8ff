// The framings over a server played by the test: RELP frames read and written, octet counting
// on a plain connection, and RELP's answers, each refusal said in the error.
#include "Addresses.h"
#include "Connector.h"
#include "Destination.h"
#include "LoopbackListener.h"
#include "OctetCounting.h"
#include "RelpFrame.h"
#include "RelpTransport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using syslogsaver::connection::PlainConnector;
using syslogsaver::destination::Destination;
using syslogsaver::framing::OctetCountingTransport;
using syslogsaver::framing::RelpFrame;
using syslogsaver::framing::RelpReader;
using syslogsaver::framing::RelpTransport;

// A plain connection to the destination, as the factory makes it for tcp:// and relp://.
std::unique_ptr<PlainConnector> plainConnector(const std::string& destination)
{
    return std::make_unique<PlainConnector>(
        syslogsaver::connection::endpointOf(Destination::parse(destination)));
}

// --- RELP frames ---------------------------------------------------------------------------

TEST(RelpFrame, EncodesWithAndWithoutData)
{
    EXPECT_EQ((RelpFrame{2, "syslog", "<14>1 - hi\nthere"}.encode()),
              "2 syslog 16 <14>1 - hi\nthere\n");
    EXPECT_EQ((RelpFrame{3, "close", ""}.encode()), "3 close 0\n");
}

struct ReadCase {
    std::string name;
    std::string bytes;
    std::vector<RelpFrame> frames;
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
        std::vector<RelpFrame> frames;
        bool malformed = false;
        try {
            const std::size_t step = byteByByte ? 1 : GetParam().bytes.size();
            for (std::size_t at = 0; at < GetParam().bytes.size(); at += step) {
                reader.add(GetParam().bytes.data() + at,
                           std::min(step, GetParam().bytes.size() - at));
                while (const auto frame = reader.next()) {
                    frames.push_back(*frame);
                }
            }
        } catch (const std::runtime_error& error) {
            malformed = true;
            EXPECT_NE(std::string(error.what()).find("malformed RELP frame"), std::string::npos);
        }
        EXPECT_EQ(malformed, GetParam().malformed) << "byte by byte: " << byteByByte;
        ASSERT_EQ(frames.size(), GetParam().frames.size()) << "byte by byte: " << byteByByte;
        for (std::size_t index = 0; index < frames.size(); ++index) {
            EXPECT_EQ(frames[index].txnr, GetParam().frames[index].txnr);
            EXPECT_EQ(frames[index].command, GetParam().frames[index].command);
            EXPECT_EQ(frames[index].data, GetParam().frames[index].data);
        }
    }
}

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
    std::string all;
    std::array<char, 4096> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 50) != 1) {
            continue;
        }
        const ssize_t count = read(fd, buffer.data(), buffer.size());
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
        OctetCountingTransport transport(plainConnector(name));
        transport.send("<14>1 - hello");
        transport.send("two\nlines");
    }
    const int connection = listener.accept(std::chrono::milliseconds(2000));
    ASSERT_GE(connection, 0);
    EXPECT_EQ(readUntilClosed(connection, std::chrono::milliseconds(2000)),
              "13 <14>1 - hello9 two\nlines");
    close(connection);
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
                std::string reply = frame->command == "open"     ? openReply
                                    : frame->command == "syslog" ? syslogReply
                                                                 : "%T rsp 0\n";
                if (reply.empty()) {
                    open = false;
                    break;
                }
                const std::size_t mark = reply.find("%T");
                if (mark != std::string::npos) {
                    reply.replace(mark, 2, std::to_string(frame->txnr));
                }
                send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        close(connection);
    }

    Listener listener{AF_INET};
    std::string openReply;
    std::string syslogReply;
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
    const std::string goodOpen = "%T rsp 41 200 OK\nrelp_version=0\ncommands=syslog,foo\n";
    const RelpCase& expected = GetParam();
    FakeRelpServer server(expected.openReply.empty()     ? ""
                          : expected.openReply == "good" ? goodOpen
                                                         : expected.openReply,
                          expected.syslogReply);
    const std::string name = "relp://127.0.0.1:" + std::to_string(server.port());
    RelpTransport transport(plainConnector(name));
    if (expected.error.empty()) {
        EXPECT_NO_THROW(transport.send("<14>1 - hello"));
        return;
    }
    try {
        transport.send("<14>1 - hello");
        ADD_FAILURE() << "taken";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), "syslog " + name + ": " + expected.error);
    }
}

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
