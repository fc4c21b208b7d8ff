// The syslog saver in the real program, against a private rsyslogd started by each test:
// every transport delivers in order with the right fields, a server down at start gets every
// message once it is up, RELP loses nothing across restarts, a long message arrives in marked
// parts, and a server that never answers costs a bounded wait per attempt. A server played by
// the test floods a RELP session with frames nobody asked for.
#include "tests/support/Process.h"
#include "tests/support/Rsyslog.h"
#include "tests/support/SilentServer.h"
#include "tests/support/SyslogLines.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The local offset as RFC 3339 writes it, "+01:00".
std::string localOffset()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const long minutes = std::labs(local.tm_gmtoff) / 60;
    std::string text(8, '\0');
    std::snprintf(text.data(), text.size(), "%c%02ld:%02ld", local.tm_gmtoff < 0 ? '-' : '+',
                  minutes / 60, minutes % 60);
    text.resize(std::strlen(text.data()));
    return text;
}

class SyslogServer : public testing::Test {
protected:
    void SetUp() override { work.installPlugin(SYSLOG_SAVER_PATH); }

    std::unique_ptr<Process> startApp(const std::string& destination)
    {
        return std::make_unique<Process>(appPath(), std::vector<std::string>{destination, "Middle"},
                                         work.path());
    }

    // Ends the dialogue and expects a clean exit once everything is delivered.
    static void quit(Process& app)
    {
        app.write("!quit\n");
        EXPECT_EQ(app.wait(20s), "exit 0") << app.err();
    }

    TempDir folder; // rsyslogd's config, socket and received messages
    TempDir work;   // the program's working folder, with the syslog saver as libsaver.so
    Rsyslog server{folder.path()};
};

struct Transport {
    std::string name;  // as in the destination
    std::string input; // rsyslog's input module
};

// Test names and failures show the transport, not the bytes of the case.
void PrintTo(const Transport& transport, std::ostream* out)
{
    *out << transport.name;
}

const std::vector<Transport> allTransports = {
    {"tcp", "imtcp"}, {"udp", "imudp"}, {"relp", "imrelp"}, {"unix", "imuxsock"}};

std::string nameOf(const testing::TestParamInfo<Transport>& info)
{
    return info.param.name;
}

class EachTransport : public SyslogServer, public testing::WithParamInterface<Transport> {};

TEST_P(EachTransport, DeliversInOrderWithSeverityFieldsAndText)
{
    server.start();
    const std::vector<Entry> entries = {{"disk almost full", "High"},
                                        {"backup done", ""},
                                        {"lunch", "Low"},
                                        {"caf\xE9 gr\xC3\xBC\xC3\x9F", "Middle"},
                                        {"tab\there", "Low"}};
    const auto app = startApp(server.destination(GetParam().name));
    app->write(typed(entries));
    quit(*app);
    ASSERT_TRUE(server.waitForLines(entries.size(), 5s)) << server.output();

    const std::vector<Rsyslog::Line> lines = server.lines();
    const std::vector<std::string> texts = {"disk almost full", "backup done", "lunch",
                                            "caf\xEF\xBF\xBD gr\xC3\xBC\xC3\x9F",
                                            "tab#011here"}; // rsyslog escapes the tab
    EXPECT_EQ(textsOf(lines), texts);
    const std::vector<int> severities = {4, 5, 6, 5, 6}; // warning, notice, informational
    const bool network = GetParam().name != "unix";
    const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d)");
    const std::regex uuid7("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (std::size_t index = 0; index < lines.size() && index < severities.size(); ++index) {
        const Rsyslog::Line& line = lines[index];
        SCOPED_TRACE("message " + std::to_string(index + 1));
        EXPECT_EQ(line.input, GetParam().input);
        EXPECT_EQ(line.severity, severities[index]);
        EXPECT_EQ(line.facility, 1); // user
        EXPECT_EQ(line.appName, "app");
        EXPECT_EQ(line.processId, std::to_string(app->id()));
        EXPECT_EQ(line.messageId, "-");
        if (network) { // the local format leaves host and time to the daemon
            EXPECT_EQ(line.hostName, hostName());
            EXPECT_TRUE(std::regex_match(line.timestamp, rfc3339)) << line.timestamp;
            EXPECT_EQ(line.timestamp.substr(line.timestamp.size() - 6), localOffset());
            // Each message its own identifier, in the order typed, and its first attempt.
            EXPECT_TRUE(std::regex_match(line.identifier, uuid7)) << line.identifier;
            EXPECT_EQ(line.firstTry, line.timestamp);
            if (index > 0) {
                EXPECT_LT(lines[index - 1].identifier, line.identifier);
            }
        } else { // the traditional format has no structured data
            EXPECT_EQ(line.identifier, "");
        }
    }
}

TEST_P(EachTransport, LongMessageArrivesWholeInMarkedParts)
{
    server.start();
    std::string text;
    while (text.size() < std::size_t{20} * 1024) {
        text += "word " + std::to_string(text.size()) + " gr\xC3\xBC\xC3\x9F\xE2\x82\xAC, ";
    }
    const auto app = startApp(server.destination(GetParam().name));
    app->write(typed({{text, "High"}, {"after", "Low"}}));
    quit(*app);
    ASSERT_TRUE(server.waitForLines(4, 5s)) << server.output();

    const std::vector<Rsyslog::Line> lines = server.lines();
    std::string received; // what arrived, in brief: a failure must not print 20 KiB
    for (const Rsyslog::Line& line : lines) {
        received += std::to_string(line.text.size()) + " bytes: " + line.text.substr(0, 24) + "\n";
    }
    ASSERT_EQ(lines.size(), 4U) << received;
    std::string joined;
    for (std::size_t index = 0; index < 3; ++index) {
        const std::string marker = "[part " + std::to_string(index + 1) + "/3] ";
        ASSERT_EQ(lines[index].text.compare(0, marker.size(), marker), 0) << received;
        EXPECT_EQ(lines[index].severity, 4);
        joined += lines[index].text.substr(marker.size());
    }
    EXPECT_TRUE(joined == text) << "the parts do not make up the text:\n" << received;
    EXPECT_EQ(lines[3].text, "after");
}

// What logger -t and -p set, as rsyslogd's rules select on them: the facility by name and by
// number, and the app name, on each transport; the importance still gives the severity.
TEST_P(EachTransport, FacilityAndAppNameAreTheDestinations)
{
    server.start();
    const std::string destination = server.destination(GetParam().name);
    const std::string joiner = destination.find('?') == std::string::npos ? "?" : "&";
    const bool network = GetParam().name != "unix";
    // sd=0 turns the structured data off, where there is any.
    for (const auto& [facility, code, sd] :
         {std::tuple<std::string, int, bool>{"local3", 19, true}, {"0", 0, false}}) {
        SCOPED_TRACE("facility=" + facility);
        const std::size_t before = server.lines().size();
        std::string settings = destination;
        settings.append(joiner).append("facility=").append(facility).append("&app=backup-job.v2_7");
        settings += sd || !network ? "" : "&sd=0";
        const auto app = startApp(settings);
        app->write(typed({{"rotated", "High"}}));
        quit(*app);
        ASSERT_TRUE(server.waitForLines(before + 1, 5s)) << server.output();
        const Rsyslog::Line line = server.lines().back();
        EXPECT_EQ(line.facility, code);
        EXPECT_EQ(line.appName, "backup-job.v2_7");
        EXPECT_EQ(line.severity, 4);
        EXPECT_EQ(line.text, "rotated");
        EXPECT_EQ(line.identifier.empty(), !(sd && network)) << line.identifier;
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, EachTransport, testing::ValuesIn(allTransports), nameOf);

// UDP is left out: it cannot tell that nobody listens, and its first datagram may be lost.
class ReliableTransport : public SyslogServer, public testing::WithParamInterface<Transport> {};

TEST_P(ReliableTransport, ServerDownAtStartGetsEveryMessageOnceItIsUp)
{
    const auto app = startApp(server.destination(GetParam().name));
    app->write(typed({{"one", "Low"}, {"two", "Middle"}, {"three", "High"}}));
    const std::string refused =
        "syslog " + server.destination(GetParam().name) + ": cannot connect";
    ASSERT_TRUE(app->waitForStderr(refused, 5s)) << app->err();
    ASSERT_TRUE(app->waitForStderr(refused, 5s, app->err().find(refused) + 1)) << app->err();

    server.start();
    quit(*app);
    ASSERT_TRUE(server.waitForLines(3, 5s)) << server.output();
    EXPECT_EQ(textsOf(server.lines()), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(countOf(app->err(), "Not saved"), 0U) << app->err();
}

INSTANTIATE_TEST_SUITE_P(Transports, ReliableTransport,
                         testing::Values(allTransports[0], allTransports[2], allTransports[3]),
                         nameOf);

TEST_F(SyslogServer, RelpLosesNothingAndKeepsTheOrderAcrossRestarts)
{
    server.start();
    std::vector<Entry> entries;
    std::vector<std::string> texts;
    const int count = 40;
    for (int number = 1; number <= count; ++number) {
        texts.push_back("message " + std::to_string(number));
        entries.push_back({texts.back(), "Low"});
    }
    const std::string destination = server.destination("relp");
    const auto app = startApp(destination);
    app->write(typed(entries));

    const int restarts = 3;
    std::size_t errorsSeen = 0;
    for (int restart = 1; restart <= restarts; ++restart) {
        ASSERT_TRUE(server.waitForLines(static_cast<std::size_t>(restart) * 9, 10s))
            << server.output();
        server.stop();
        // Down until the program has noticed, then up again.
        ASSERT_TRUE(app->waitForStderr("syslog " + destination, 5s, errorsSeen)) << app->err();
        errorsSeen = app->err().size();
        server.start();
    }
    quit(*app);
    ASSERT_TRUE(server.waitForLines(count, 5s)) << server.output();

    // A message whose acknowledgement a restart cut off is sent again: it may follow itself.
    const std::vector<std::string> received = textsOf(server.lines());
    std::vector<std::string> once;
    for (const std::string& text : received) {
        if (once.empty() || once.back() != text) {
            once.push_back(text);
        }
    }
    EXPECT_EQ(once, texts);
    const std::size_t duplicates = received.size() - once.size();
    EXPECT_LE(duplicates, static_cast<std::size_t>(restarts));
    RecordProperty("duplicates", static_cast<int>(duplicates));
    std::cout << "RELP, " << restarts << " restarts: " << duplicates << " duplicates of " << count
              << " messages\n";
}

TEST_F(SyslogServer, SilentRelpServerCostsABoundedWaitPerAttemptAndTheMessagesAreRetried)
{
    const std::string destination = server.destination("relp");
    auto silent = std::make_unique<SilentServer>(server.port("relp"));
    const auto app = startApp(destination);
    app->write(typed({{"first", "High"}, {"second", "Low"}}));

    const std::string noAnswer = "syslog " + destination + ": no answer from the server";
    ASSERT_TRUE(app->waitForStderr(noAnswer, 5s)) << app->err();
    const Clock::time_point first = Clock::now();
    ASSERT_TRUE(app->waitForStderr(noAnswer, 5s, app->err().find(noAnswer) + 1)) << app->err();
    const auto between = Clock::now() - first;
    // One attempt: the 1 s wait for the answer, then the program's 0.5 s pause.
    EXPECT_GE(between, 1400ms);
    EXPECT_LE(between, 4s);

    silent.reset();
    server.start();
    quit(*app);
    ASSERT_TRUE(server.waitForLines(2, 5s)) << server.output();
    EXPECT_EQ(textsOf(server.lines()), (std::vector<std::string>{"first", "second"}));
}

// The test support counts an input as up only when rsyslogd itself listens on its port:
// another process there (a server of a test running beside this one) is not taken for it.
TEST_F(SyslogServer, SupportRefusesAPortThatAnotherProcessListensOn)
{
    const SilentServer other(server.port("relp"));
    try {
        server.start();
        ADD_FAILURE() << "started";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("taken by another process"), std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(server.running());
}

// Plain TCP cannot tell a server that never reads from one that took the message: the
// kernel buffers it, and Save returns. That is the gap RELP closes.
TEST_F(SyslogServer, SilentTcpServerLooksLikeOneThatTookTheMessages)
{
    const SilentServer silent(server.port("relp"));
    const auto app = startApp("tcp://127.0.0.1:" + std::to_string(server.port("relp")));
    const Clock::time_point start = Clock::now();
    app->write(typed({{"one", "Low"}, {"two", "Low"}, {"three", "Low"}}));
    quit(*app);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(countOf(app->err(), "syslog"), 0U) << app->err();
}

// --- names from a private hosts file, and a local stream socket -------------------------

const char* const testName = "syslog.test";

// The destination with the server's address replaced by the private hosts file's name.
std::string byName(const std::string& destination)
{
    const std::string number = "127.0.0.1";
    std::string named = destination;
    named.replace(named.find(number), number.size(), testName);
    return named;
}

// Runs the program in a mount namespace of its own where hosts is /etc/hosts and names are
// looked up there only, so that a name resolves as the test wants and never reaches a DNS
// server. Needs root.
class PrivateHosts : public SyslogServer {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "a private /etc/hosts needs root (unshare -m, mount --bind)";
        }
        SyslogServer::SetUp();
        std::ofstream(switchFile) << "hosts: files\n";
        writeHosts("127.0.0.1 localhost\n");
    }

    // Rewrites the hosts file in place, in one write, so that the bind mount sees it and no
    // lookup finds it empty on the way.
    void writeHosts(const std::string& text) const
    {
        const int fd = open(hosts.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        close(fd);
    }

    std::unique_ptr<Process> startNamedApp(const std::string& destination)
    {
        const std::string script = "mount --bind \"$0\" /etc/hosts && mount --bind \"$1\" "
                                   "/etc/nsswitch.conf && shift && exec \"$@\"";
        return std::make_unique<Process>("/usr/bin/unshare",
                                         std::vector<std::string>{"-m", "sh", "-c", script, hosts,
                                                                  switchFile, appPath(),
                                                                  destination, "Middle"},
                                         work.path());
    }

    std::string hosts = folder.file("hosts");
    std::string switchFile = folder.file("nsswitch.conf");
};

TEST_F(PrivateHosts, NameThatDoesNotResolveStopsTheProgramAtStart)
{
    const auto app = startNamedApp("relp://no-such-host.invalid:2514");
    EXPECT_EQ(app->wait(10s), "exit 1");
    EXPECT_NE(app->err().find("syslog destination relp://no-such-host.invalid:2514: cannot "
                              "resolve \"no-such-host.invalid\""),
              std::string::npos)
        << app->err();
}

class NameOfTwoAddresses : public PrivateHosts, public testing::WithParamInterface<Transport> {};

// glibc gives ::1 first; the server listens on 127.0.0.1 only.
TEST_P(NameOfTwoAddresses, ReachesTheServerAtTheSecondAddressWithoutAFailure)
{
    writeHosts(std::string("::1 ") + testName + "\n127.0.0.1 " + testName + "\n");
    server.start();
    const auto app = startNamedApp(byName(server.destination(GetParam().name)));
    app->write(typed({{"one", "Low"}, {"two", "High"}}));
    quit(*app);
    ASSERT_TRUE(server.waitForLines(2, 5s)) << server.output();
    EXPECT_EQ(textsOf(server.lines()), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(countOf(app->err(), "syslog"), 0U) << app->err();
}

INSTANTIATE_TEST_SUITE_P(Transports, NameOfTwoAddresses,
                         testing::Values(allTransports[0], allTransports[2]), nameOf);

TEST_F(PrivateHosts, NameIsLookedUpAgainOnceEveryAddressFailed)
{
    // Both texts have the same length: the second overwrites the first whole.
    writeHosts(std::string("::1       ") + testName + "\n");
    server.start();
    const std::string destination = byName(server.destination("tcp"));
    const auto app = startNamedApp(destination);
    app->write(typed({{"moved", "Low"}}));
    const std::string refused = "syslog " + destination + ": cannot connect";
    ASSERT_TRUE(app->waitForStderr(refused, 5s)) << app->err();
    ASSERT_TRUE(app->waitForStderr(refused, 5s, app->err().find(refused) + 1)) << app->err();

    writeHosts(std::string("127.0.0.1 ") + testName + "\n");
    quit(*app);
    ASSERT_TRUE(server.waitForLines(1, 5s)) << server.output();
    EXPECT_EQ(textsOf(server.lines()), (std::vector<std::string>{"moved"}));
    EXPECT_EQ(countOf(app->err(), "Not saved"), 0U) << app->err();
}

// A local stream socket, as syslog-ng's unix-stream source makes: each message in the local
// format, ended by a line feed, on one connection.
TEST_F(SyslogServer, LocalStreamSocketGetsEachMessageEndedByALineFeed)
{
    const std::string path = folder.file("stream.sock");
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(static_cast<char*>(address.sun_path), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);

    const auto app = startApp("unix:" + path);
    app->write(typed({{"one", "Low"}, {"two words", "High"}}));
    quit(*app);

    pollfd entry{listener, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 5000), 1);
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    ASSERT_GE(connection, 0);
    std::string received;
    std::array<char, 4096> buffer{};
    for (ssize_t count = 0; (count = read(connection, buffer.data(), buffer.size())) > 0;) {
        received.append(buffer.data(), static_cast<std::size_t>(count));
    }
    close(connection);
    const std::string header = R"([A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} app\[[0-9]+\]: )";
    EXPECT_TRUE(std::regex_match(
        received, std::regex("<14>" + header + "one\n<12>" + header + "two words\n")))
        << received;
    EXPECT_EQ(countOf(app->err(), "syslog"), 0U) << app->err();
}

struct FactoryError {
    std::string destination;
    std::string message;
};

void PrintTo(const FactoryError& error, std::ostream* out)
{
    *out << error.destination;
}

class BadDestination : public SyslogServer, public testing::WithParamInterface<FactoryError> {};

TEST_P(BadDestination, StopsTheProgramWithAMessageNamingIt)
{
    const auto app = startApp(GetParam().destination);
    EXPECT_EQ(app->wait(10s), "exit 1");
    EXPECT_NE(app->err().find(GetParam().message), std::string::npos) << app->err();
}

INSTANTIATE_TEST_SUITE_P(Destinations, BadDestination,
                         testing::Values(FactoryError{
                             "messages.log", "invalid syslog destination \"messages.log\" "
                                             "(unknown form): use tcp://HOST:PORT, "
                                             "udp://HOST:PORT, relp://HOST:PORT or unix:PATH"}));

// A server that takes whatever comes writes a TLS handshake's bytes as messages, line breaks
// and all: the reader of what it received passes over a line that is no record.
TEST(ReceivedLog, PassesOverLinesThatAreNoRecord)
{
    const TempDir folder;
    const Rsyslog server(folder.path());
    std::ofstream(folder.file("received.log"))
        << "imtcp|5|1|host|app|1|-|2026-01-01T00:00:00+00:00|||first\n"
        << "\x16\x03\x01|\x02\x01|x|y|z|w|v|u|t|s|handshake bytes\n"
        << "|||||||||||\n"
        << "imtcp|5|1|host|app|1|-|2026-01-01T00:00:00+00:00|||second\n";
    EXPECT_EQ(textsOf(server.lines()), (std::vector<std::string>{"first", "second"}));
}

// --- a RELP server that sends what nobody asked for -----------------------------------------

// The next frame the client sent, taken out of pending; false while it has not all arrived.
bool takeFrame(std::string& pending, unsigned long& txnr, std::string& command, std::string& data)
{
    const std::size_t first = pending.find(' ');
    const std::size_t second = first == std::string::npos ? first : pending.find(' ', first + 1);
    if (second == std::string::npos) {
        return false;
    }
    std::size_t end = second + 1;
    while (end < pending.size() && pending[end] >= '0' && pending[end] <= '9') {
        ++end;
    }
    if (end == pending.size()) {
        return false;
    }
    const std::size_t length = std::stoul(pending.substr(second + 1, end - second - 1));
    const std::size_t start = length == 0 ? end : end + 1;
    if (pending.size() < start + length + 1) {
        return false;
    }
    txnr = std::stoul(pending.substr(0, first));
    command = pending.substr(first + 1, second - first - 1);
    data = pending.substr(start, length);
    pending.erase(0, start + length + 1);
    return true;
}

// Plays a RELP server on a loopback port of its own: every command is answered "200 OK" (the
// open with the syslog command offered), except that on the first connection, once the first
// message is answered, it sends "0 junk 0\n" as fast as the connection takes it, until the
// client closes the connection or floodLimit bytes went out. Later connections are served.
class FloodingRelpServer {
public:
    static constexpr std::size_t floodLimit = std::size_t{128} << 20;

    FloodingRelpServer()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* any = reinterpret_cast<sockaddr*>(&address);
        if (listener < 0 || bind(listener, any, length) != 0 || listen(listener, 4) != 0 ||
            getsockname(listener, any, &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        portNumber = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
    }
    ~FloodingRelpServer()
    {
        stop = true;
        thread.join();
        close(listener);
    }
    FloodingRelpServer(const FloodingRelpServer&) = delete;
    FloodingRelpServer& operator=(const FloodingRelpServer&) = delete;
    FloodingRelpServer(FloodingRelpServer&&) = delete;
    FloodingRelpServer& operator=(FloodingRelpServer&&) = delete;

    [[nodiscard]] int port() const { return portNumber; }
    [[nodiscard]] std::size_t flooded() const { return floodBytes; }

    // Whether a message ending in text was answered within limit.
    bool waitForMessage(const std::string& text, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, limit, [&] {
            return std::any_of(messages.begin(), messages.end(), [&](const std::string& message) {
                return message.size() >= text.size() &&
                       message.compare(message.size() - text.size(), text.size(), text) == 0;
            });
        });
    }
    // Whether the flood has begun (and sent at least bytes), or ended, within limit.
    bool waitForFlood(std::size_t bytes, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, limit, [&] { return floodBytes >= bytes; });
    }
    // Whether the client ended the flood by closing the connection within limit.
    bool waitForFloodCut(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, limit, [&] { return floodCut; });
    }

private:
    void serve()
    {
        bool first = true;
        while (!stop) {
            pollfd entry{listener, POLLIN, 0};
            if (poll(&entry, 1, 50) != 1) {
                continue;
            }
            const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                continue;
            }
            converse(connection, first);
            first = false;
            close(connection);
        }
    }

    void converse(int connection, bool flooding)
    {
        std::string pending;
        std::array<char, 4096> buffer{};
        while (!stop) {
            pollfd entry{connection, POLLIN, 0};
            if (poll(&entry, 1, 50) != 1) {
                continue;
            }
            const ssize_t count = read(connection, buffer.data(), buffer.size());
            if (count <= 0) {
                return;
            }
            pending.append(buffer.data(), static_cast<std::size_t>(count));
            unsigned long txnr = 0;
            std::string command;
            std::string data;
            while (takeFrame(pending, txnr, command, data)) {
                const std::string answer =
                    command == "open" ? "200 OK\nrelp_version=0\ncommands=syslog" : "200 OK";
                const std::string frame = std::to_string(txnr) + " rsp " +
                                          std::to_string(answer.size()) + " " + answer + "\n";
                send(connection, frame.data(), frame.size(), MSG_NOSIGNAL);
                if (command == "close") {
                    return;
                }
                if (command == "syslog") {
                    {
                        const std::lock_guard<std::mutex> hold(lock);
                        messages.push_back(data);
                    }
                    changed.notify_all();
                    if (flooding) {
                        flood(connection);
                        return;
                    }
                }
            }
        }
    }

    void flood(int connection)
    {
        std::string chunk;
        while (chunk.size() < std::size_t{64} * 1024) {
            chunk += "0 junk 0\n";
        }
        fcntl(connection, F_SETFL, fcntl(connection, F_GETFL) | O_NONBLOCK);
        std::size_t sent = 0;
        while (!stop && sent < floodLimit) {
            pollfd entry{connection, POLLOUT, 0};
            if (poll(&entry, 1, 50) != 1) {
                continue;
            }
            const std::size_t at = sent % chunk.size();
            const ssize_t count =
                send(connection, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
            if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            if (count <= 0) {
                const std::lock_guard<std::mutex> hold(lock);
                floodCut = true;
                break;
            }
            sent += static_cast<std::size_t>(count);
            {
                const std::lock_guard<std::mutex> hold(lock);
                floodBytes = sent;
            }
            changed.notify_all();
        }
        changed.notify_all();
    }

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int portNumber = 0;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> messages;
    std::size_t floodBytes = 0;
    bool floodCut = false;
    std::thread thread;
};

// The most memory the process has held so far (VmHWM), in bytes.
std::size_t peakMemory(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmHWM:") == 0) {
            return std::stoul(line.substr(6)) * 1024;
        }
    }
    return 0;
}

// A server that floods the session with frames nobody asked for: the saver takes a bounded
// look, closes the session as a protocol error and says so, and the message goes on a new one.
TEST(UnaskedRelpFrames, AreAProtocolErrorThatEndsTheFloodWithTheProgramsMemoryBounded)
{
    TempDir work;
    work.installPlugin(SYSLOG_SAVER_PATH);
    FloodingRelpServer server;
    const std::string destination = "relp://127.0.0.1:" + std::to_string(server.port());
    Process app(appPath(), {destination, "Low"}, work.path());
    app.write("first\n\n");
    ASSERT_TRUE(server.waitForMessage(" first", 10s)) << app.err();
    ASSERT_TRUE(server.waitForFlood(std::size_t{64} * 1024, 10s)) << app.err();
    const std::size_t before = peakMemory(app.id());

    app.write("second\n\n");
    const std::string said = "syslog " + destination +
                             ": the RELP server sent \"junk\" (transaction 0), a command no server "
                             "sends: a protocol error, so the session is closed";
    EXPECT_TRUE(app.waitForStderr(said, 10s)) << app.err();
    EXPECT_TRUE(server.waitForFloodCut(10s)) << server.flooded() << " bytes sent";
    const std::size_t after = peakMemory(app.id());
    RecordProperty("flooded_bytes", static_cast<int>(server.flooded()));
    RecordProperty("peak_memory_kib", static_cast<int>(after / 1024));
    EXPECT_LT(server.flooded(), FloodingRelpServer::floodLimit);
    EXPECT_LT(after, before + (std::size_t{64} << 20)) << before << " bytes before the flood";

    // The retry opens a new session, which the server serves.
    EXPECT_TRUE(server.waitForMessage(" second", 10s)) << app.err();
    app.write("!quit\n");
    EXPECT_EQ(app.wait(20s), "exit 0") << app.err();
    EXPECT_EQ(countOf(app.err(), "Not saved"), 0U) << app.err();
}

} // namespace
