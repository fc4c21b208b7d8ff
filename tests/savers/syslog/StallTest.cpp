// The syslog saver without a spool in the real program, against a private rsyslogd stopped
// with SIGSTOP while a queue of messages too large for the buffers goes out: the stopped server
// still acknowledges, with a zero window, so the stalled send fails, the connection is kept and
// the retry finishes the frame it had begun there. A new connection instead would be read
// interleaved with the old one's buffers once the server resumes, or lose what they held.
#include "tests/support/Process.h"
#include "tests/support/Rsyslog.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Scheme {
    std::string name;
    bool tls;
};

void PrintTo(const Scheme& scheme, std::ostream* out)
{
    *out << scheme.name;
}

// The first way in which the received lines are not the texts, each in its marked parts in
// order, or "none": a list of 8 KB lines says nothing a reader can use.
std::string firstDifference(const std::vector<std::string>& received,
                            const std::vector<std::string>& texts)
{
    std::size_t line = 0;
    for (std::size_t index = 0; index < texts.size(); ++index) {
        const std::string where = "message " + std::to_string(index + 1) + ", line " +
                                  std::to_string(line + 1) + " of " +
                                  std::to_string(received.size());
        std::string joined;
        for (std::size_t part = 1;; ++part) {
            if (line == received.size()) {
                return where + ": the lines end before its part " + std::to_string(part);
            }
            const std::string& text = received[line++];
            const std::string prefix = "[part " + std::to_string(part) + "/";
            const std::size_t close = text.find("] ");
            if (text.compare(0, prefix.size(), prefix) != 0 || close == std::string::npos) {
                return where + ": expected its part " + std::to_string(part) + ", received \"" +
                       text.substr(0, 30) + "\"";
            }
            joined += text.substr(close + 2);
            if (text.substr(prefix.size(), close - prefix.size()) == std::to_string(part)) {
                break; // its last part
            }
        }
        if (joined != texts[index]) {
            return where + ": its parts make " + std::to_string(joined.size()) + " bytes \"" +
                   joined.substr(0, 20) + "\", not the " + std::to_string(texts[index].size()) +
                   " sent";
        }
    }
    return line == received.size() ? "none"
                                   : std::to_string(received.size() - line) + " lines more";
}

class StoppedServer : public testing::TestWithParam<Scheme> {
protected:
    void SetUp() override { work.installPlugin(SYSLOG_SAVER_PATH); }

    TempDir folder; // rsyslogd's config, certificates and received messages
    TempDir work;   // the program's working folder, with the syslog saver as libsaver.so
    std::optional<TestCertificates> certificates;
    std::optional<Rsyslog> server;
};

TEST_P(StoppedServer, GetsEveryMessageOnceInOrderWholeOverOneConnection)
{
#ifdef APP_SANITIZED
    // Under a sanitizer the program reads a megabyte line in seconds: the buffers never fill
    // within the test's bounds, and no stall is met.
    GTEST_SKIP() << "needs the program at full speed";
#endif
    std::string settings;
    if (GetParam().tls) {
        certificates.emplace(folder.path());
        server.emplace(folder.path(), RsyslogTls("server"));
        settings = "?ca=" + certificates->pem("ca");
    } else {
        server.emplace(folder.path());
    }
    const std::string destination = server->destination(GetParam().name);
    server->start();
    // The worker saves a message a tenth of a second at most: 1 MB messages, in 130 parts
    // each, fill the sender's and the stopped receiver's buffers within seconds.
    std::vector<std::string> texts;
    std::string input;
    for (int number = 1; number <= 50; ++number) {
        std::string text = "queued " + std::to_string(number) + " ";
        for (std::size_t at = text.size(); at < std::size_t{1} << 20; ++at) {
            text += static_cast<char>('a' + (at + static_cast<std::size_t>(number)) % 26);
        }
        input += text + "\n\n";
        texts.push_back(std::move(text));
    }
    input += "the end\n\n";
    Process app(appPath(), {destination + settings, "Middle"}, work.path());
    app.write(input, 60s);
    ASSERT_TRUE(server->waitForLines(300, 20s)) << server->output();

    kill(server->processId(), SIGSTOP);
    const Clock::time_point stopped = Clock::now();
    // Two stalls: the send that ran out of time, then its retry, which stalls in place again.
    // The stop ends then, seconds before kit::net::deadPeerLimit: a window closed that long
    // makes Linux (5.11 on) give the connection up, live peer or not.
    const std::string stall = "syslog " + destination + ": cannot send: the server takes nothing";
    const bool first = app.waitForStderr(stall, 30s);
    const bool second = first && app.waitForStderr(stall, 10s, app.err().find(stall) + 1);
    const auto stoppedFor = Clock::now() - stopped;
    kill(server->processId(), SIGCONT);
    ASSERT_TRUE(second) << app.err();
    EXPECT_GE(stoppedFor, 1s); // a send waits a second before it gives up
    RecordProperty("stopped_ms",
                   static_cast<int>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(stoppedFor).count()));

    app.write("!quit\n");
    EXPECT_EQ(app.wait(60s), "exit 0") << app.err(); // every message is in the kernel's hands
    // The last message arrives last, unless the order is broken.
    std::vector<std::string> received;
    const Clock::time_point deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
        const std::vector<Rsyslog::Line> lines = server->lines();
        received.clear();
        std::transform(lines.begin(), lines.end(), std::back_inserter(received),
                       [](const Rsyslog::Line& line) { return line.text; });
        if (!received.empty() && received.back() == "the end") {
            break;
        }
        std::this_thread::sleep_for(200ms); // each look reads 50 MB
    }
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), "the end");
    received.pop_back();
    EXPECT_EQ(firstDifference(received, texts), "none");
    const std::string said = server->output();
    EXPECT_EQ(countOf(said, "Incomplete frame"), 0U) << said;
    EXPECT_EQ(countOf(said, "Framing Error"), 0U) << said;
    EXPECT_EQ(countOf(said, "connection established with host"), 1U) << said;
    EXPECT_EQ(countOf(app.err(), "Not saved"), 0U) << app.err();
}

INSTANTIATE_TEST_SUITE_P(Schemes, StoppedServer,
                         testing::Values(Scheme{"tcp", false}, Scheme{"tls", true}),
                         [](const testing::TestParamInfo<Scheme>& info) {
                             return info.param.name;
                         });

} // namespace
