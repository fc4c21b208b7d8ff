// The syslog saver's spool in the real program against a private rsyslogd: messages typed
// while the server is down wait on disk across a quit and a kill -9 and arrive in order once
// it is up, RELP restarts lose nothing, one program per spool, a file that is not a spool is
// left alone, a full spool holds the dialogue back without losing a message, a message sent by
// a later run names the run where it was typed, and a row damaged on disk is set aside.
#include "kit/spool/Spool.h"
#include "kit/MessageId.h"
#include "kit/net/Clock.h"
#include "kit/spool/SpoolLock.h"
#include "kit/spool/SpoolSender.h"
#include "kit/spool/SpoolingSaver.h"
#include "savers/syslog/SyslogForwarder.h"
#include "savers/syslog/connection/Addresses.h"
#include "savers/syslog/connection/Connector.h"
#include "savers/syslog/destination/Destination.h"
#include "savers/syslog/framing/OctetCounting.h"
#include "savers/syslog/framing/RelpFrame.h"
#include "savers/syslog/message/MessageFormat.h"
#include "tests/kit/spool/SpoolFile.h"
#include "tests/support/Process.h"
#include "tests/support/Rsyslog.h"
#include "tests/support/SilentServer.h"
#include "tests/support/SyslogLines.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kit::net::Clock;
using savers::syslog::destination::Destination;
using savers::syslog::framing::RelpFrame;
using savers::syslog::framing::RelpReader;
using savers::syslog::message::MessageFormat;

std::vector<std::string> numbered(const std::string& stem, int count)
{
    std::vector<std::string> texts;
    for (int number = 1; number <= count; ++number) {
        texts.push_back(stem + " " + std::to_string(number));
    }
    return texts;
}

// The received texts with a message that directly follows itself counted once.
std::vector<std::string> withoutRepeats(const std::vector<std::string>& texts)
{
    std::vector<std::string> once;
    for (const std::string& text : texts) {
        if (once.empty() || once.back() != text) {
            once.push_back(text);
        }
    }
    return once;
}

// Each message's first arrival, in the order of arrival: a window sent again after a break
// comes out, and what remains must be every message in order.
std::vector<std::string> firstArrivals(const std::vector<std::string>& texts)
{
    std::set<std::string> seen;
    std::vector<std::string> first;
    for (const std::string& text : texts) {
        if (seen.insert(text).second) {
            first.push_back(text);
        }
    }
    return first;
}

// The messages waiting in the spool, read as another process would; -1 while it cannot be read.
long long waitingIn(const std::string& path)
{
    sqlite3* db = nullptr;
    long long count = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* query = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM waiting", -1, &query, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(query) == SQLITE_ROW) {
            count = sqlite3_column_int64(query, 0);
        }
        sqlite3_finalize(query);
    }
    sqlite3_close(db);
    return count;
}

bool waitForWaiting(const std::string& path, long long count, std::chrono::milliseconds limit)
{
    const Clock::time_point deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (waitingIn(path) >= count) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class Spool : public testing::Test {
protected:
    void SetUp() override { work.installPlugin(SYSLOG_SAVER_PATH); }

    std::string spooled(const std::string& transport, const std::string& settings = "") const
    {
        return server.destination(transport) + "?spool=" + spoolPath + settings;
    }

    std::unique_ptr<Process> startApp(const std::string& destination) const
    {
        return std::make_unique<Process>(appPath(), std::vector<std::string>{destination, "Middle"},
                                         work.path());
    }

    // Every text arrived, in order; a message in flight at one of the breaks (a kill, a
    // restart) may arrive a second time right after itself, once a break at the most.
    void expectAllInOrder(const std::vector<std::string>& texts, std::size_t breaks) const
    {
        ASSERT_TRUE(server.waitForLines(texts.size(), 10s)) << server.output();
        const std::vector<std::string> received = textsOf(server.lines());
        EXPECT_EQ(withoutRepeats(received), texts);
        EXPECT_LE(received.size(), texts.size() + breaks);
    }

    TempDir folder; // rsyslogd's config, socket and received messages
    TempDir work;   // the program's working folder, with the syslog saver as libsaver.so
    Rsyslog server{folder.path()};
    std::string spoolPath = work.file("central.db");
};

TEST_F(Spool, MessagesWaitAcrossAQuitWhileTheServerIsDownAndGoFirstOnceItIsUp)
{
    const std::vector<std::string> texts = numbered("early", 20);
    const auto first = startApp(spooled("tcp"));
    first->write(typedAtBase(texts) + "!quit\n");
    const Clock::time_point quitAt = Clock::now();
    EXPECT_EQ(first->wait(15s), "exit 0") << first->err();
    EXPECT_LT(since(quitAt), 10s);
    EXPECT_NE(first->err().find("20 messages wait in \"" + spoolPath + "\" for the next run"),
              std::string::npos)
        << first->err();
    EXPECT_EQ(countOf(first->err(), "Not saved"), 0U) << first->err();
    EXPECT_EQ(countOf(first->err(), "spooled: "), 1U) << first->err(); // once, not per message
    EXPECT_EQ(waitingIn(spoolPath), 20);

    server.start();
    const auto second = startApp(spooled("tcp"));
    second->write("late\n\n!quit\n");
    EXPECT_EQ(second->wait(15s), "exit 0") << second->err();
    ASSERT_TRUE(server.waitForLines(21, 10s)) << server.output();
    std::vector<std::string> expected = texts;
    expected.emplace_back("late");
    EXPECT_EQ(textsOf(server.lines()), expected);
    EXPECT_EQ(waitingIn(spoolPath), 0);
}

// A message keeps the process and the machine of the run where it was typed, however late
// another run sends it: rsyslog's PROCID names the killed run, not the one that sent it. A
// message spooled before the spool kept them has neither: "-", and this machine's name.
TEST_F(Spool, AMessageSentByALaterRunNamesTheRunWhereItWasTyped)
{
    const auto first = startApp(spooled("tcp"));
    first->write(typedAtBase({"typed 1", "typed 2", "from before", "carried over"}));
    ASSERT_TRUE(waitForWaiting(spoolPath, 4, 10s)) << first->err();
    const pid_t typedIn = first->id();
    first->signal(SIGKILL);
    EXPECT_EQ(first->wait(5s), "signal 9");
    execIn(spoolPath, "UPDATE waiting SET pid = NULL, host = NULL "
                      "WHERE CAST(message AS TEXT) = 'from before';"
                      "UPDATE waiting SET host = 'elsewhere' "
                      "WHERE CAST(message AS TEXT) = 'carried over'");

    server.start();
    const auto second = startApp(spooled("tcp"));
    second->write("late\n\n!quit\n");
    EXPECT_EQ(second->wait(15s), "exit 0") << second->err();
    ASSERT_TRUE(server.waitForLines(5, 10s)) << server.output();
    const std::vector<Rsyslog::Line> lines = server.lines();
    ASSERT_EQ(textsOf(lines), (std::vector<std::string>{"typed 1", "typed 2", "from before",
                                                        "carried over", "late"}));
    ASSERT_NE(typedIn, second->id());
    const std::string here = hostName();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {std::to_string(typedIn), here},
        {std::to_string(typedIn), here},
        {"-", here},
        {std::to_string(typedIn), "elsewhere"},
        {std::to_string(second->id()), here}};
    for (std::size_t index = 0; index < lines.size(); ++index) {
        EXPECT_EQ(lines[index].processId, expected[index].first) << lines[index].text;
        EXPECT_EQ(lines[index].hostName, expected[index].second) << lines[index].text;
    }
}

// Rows damaged on disk (an identifier that is none, a time the clock cannot hold) are set
// aside in the spool's table "refused" with a line that names them, and the messages behind
// them go out in their order, once each; nothing waits afterwards.
TEST_F(Spool, DamagedRowsAreSetAsideAndTheMessagesBehindThemGoOutInOrder)
{
    const std::vector<std::string> texts = numbered("behind", 6);
    const auto first = startApp(spooled("tcp"));
    first->write(typedAtBase(texts) + "!quit\n");
    EXPECT_EQ(first->wait(15s), "exit 0") << first->err();
    execIn(spoolPath, "UPDATE waiting SET message_id = 'not-a-uuid' WHERE id = 1;"
                      "UPDATE waiting SET time_us = 9300000000000000 WHERE id = 3");

    server.start();
    const auto second = startApp(spooled("tcp"));
    second->write("!quit\n");
    EXPECT_EQ(second->wait(15s), "exit 0") << second->err();
    ASSERT_TRUE(server.waitForLines(4, 10s)) << server.output();
    EXPECT_EQ(textsOf(server.lines()),
              (std::vector<std::string>{"behind 2", "behind 4", "behind 5", "behind 6"}));
    EXPECT_NE(second->err().find("2 rows of the spool \"" + spoolPath +
                                 "\" cannot be read (row 1: its message_id \"not-a-uuid\" is "
                                 "not a message identifier; row 3: its time_us 9300000000000000 "
                                 "is outside the times the clock holds"),
              std::string::npos)
        << second->err();
    EXPECT_NE(second->err().find("they were set aside in its table \"refused\""), std::string::npos)
        << second->err();
    EXPECT_EQ(waitingIn(spoolPath), 0);

    // A third run finds nothing to send and nothing to say.
    const auto third = startApp(spooled("tcp"));
    third->write("!quit\n");
    EXPECT_EQ(third->wait(15s), "exit 0") << third->err();
    EXPECT_EQ(third->err(), "");
    EXPECT_EQ(server.lines().size(), 4U);
}

TEST_F(Spool, AKillWhileTheServerIsDownLosesNothing)
{
    const std::vector<std::string> texts = numbered("typed", 10);
    const auto first = startApp(spooled("relp"));
    for (const std::string& text : texts) {
        first->write(text + "\n\n");
        std::this_thread::sleep_for(200ms); // typed at about five a second
    }
    // Every message handed to the saver is on disk: then the kill.
    ASSERT_TRUE(waitForWaiting(spoolPath, 10, 10s)) << first->err();
    first->signal(SIGKILL);
    EXPECT_EQ(first->wait(5s), "signal 9");

    server.start();
    const auto second = startApp(spooled("relp"));
    second->write("!quit\n");
    EXPECT_EQ(second->wait(15s), "exit 0") << second->err();
    expectAllInOrder(texts, 1);
}

TEST_F(Spool, RelpRestartsLoseNothingAndKeepTheOrder)
{
    server.start();
    const std::vector<std::string> texts = numbered("message", 40);
    const auto app = startApp(spooled("relp"));
    app->write(typedAtBase(texts));
    for (std::size_t restart = 1; restart <= 3; ++restart) {
        ASSERT_TRUE(server.waitForLines(restart * 9, 10s)) << server.output();
        server.stop();
        server.start();
    }
    app->write("!quit\n");
    EXPECT_EQ(app->wait(20s), "exit 0") << app->err();
    expectAllInOrder(texts, 3);
}

// A backlog written through the spool's own code, as the program would have left it: typing
// it would take minutes. sameText: how many messages one after another share each text.
// NOLINTBEGIN(bugprone-easily-swappable-parameters): how many, how long, how many alike
std::vector<std::string> writeBacklog(const std::string& path, const std::string& destination,
                                      int count, std::size_t size, int sameText = 1)
// NOLINTEND(bugprone-easily-swappable-parameters)
{
    std::vector<std::string> texts;
    for (int number = 1; number <= count; ++number) {
        std::string text = "backlog " + std::to_string((number + sameText - 1) / sameText) + " ";
        text.resize(size, 'b');
        texts.push_back(std::move(text));
    }
    // The spool's own code makes the file and adds the first; the rest go in one transaction,
    // as a durable add each would cost a sync apiece.
    {
        const kit::spool::SpoolLock lock(path);
        kit::spool::Spool spool(path, lock.path(), destination, kit::spool::Spool::Side::Saver);
        spool.add(texts.front(), ISaver::Middle, std::chrono::system_clock::now());
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open the spool " + path);
    }
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO waiting (time_us, importance, message, message_id) "
                       "VALUES (?1, ?2, ?3, ?4)",
                       -1, &insert, nullptr);
    kit::MessageIdSource ids;
    for (std::size_t index = 1; index < texts.size(); ++index) {
        const auto now = std::chrono::system_clock::now();
        // A millisecond on: the first message's identifier is the spool's, made by another
        // source, and these must sort after it as one source's would.
        const std::string identifier = ids.next(now + std::chrono::milliseconds(1)).text();
        sqlite3_bind_int64(
            insert, 1,
            std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
        sqlite3_bind_int(insert, 2, ISaver::Middle);
        sqlite3_bind_blob(insert, 3, texts[index].data(), static_cast<int>(texts[index].size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, identifier.c_str(), -1, SQLITE_TRANSIENT);
        const int result = sqlite3_step(insert);
        sqlite3_reset(insert);
        if (result != SQLITE_DONE) {
            sqlite3_finalize(insert);
            sqlite3_close(db);
            throw std::runtime_error("cannot write the backlog into " + path);
        }
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return texts;
}

// Where the received texts first differ from the expected, or "none": a whole list of
// kilobyte messages says nothing a reader can use.
std::string firstDifference(const std::vector<std::string>& received,
                            const std::vector<std::string>& expected)
{
    const auto [left, right] =
        std::mismatch(received.begin(), received.end(), expected.begin(), expected.end());
    if (left == received.end() && right == expected.end()) {
        return "none";
    }
    return "at line " + std::to_string(left - received.begin() + 1) + " of " +
           std::to_string(received.size()) + ": received \"" +
           (left == received.end() ? "(nothing)" : left->substr(0, 20)) + "\", expected \"" +
           (right == expected.end() ? "(nothing)" : right->substr(0, 20)) + "\"";
}

// A server stopped for a while keeps acknowledging with a zero window: the connection is
// kept, and nothing arrives twice or out of order, where a new connection would be read
// interleaved with the old one's buffers once the server resumes. The server is started;
// destination has the spool's settings.
void expectThreeStopsHarmless(const Rsyslog& server, const std::string& destination,
                              const std::string& spoolPath, const std::string& workFolder)
{
    const std::string bare = destination.substr(0, destination.find('?'));
    const std::vector<std::string> texts = writeBacklog(spoolPath, bare, 4000, 4000);
    Process app(appPath(), {destination, "Middle"}, workFolder);
    for (std::size_t stop = 1; stop <= 3; ++stop) {
        ASSERT_TRUE(server.waitForLines(stop * 600, 20s)) << server.output();
        kill(server.processId(), SIGSTOP);
        std::this_thread::sleep_for(4s); // the stop itself is what the test is about
        kill(server.processId(), SIGCONT);
    }
    ASSERT_TRUE(server.waitForLines(texts.size(), 30s)) << server.output();
    app.write("!quit\n");
    EXPECT_EQ(app.wait(15s), "exit 0") << app.err();
    std::vector<std::string> received;
    for (const auto& line : server.lines()) {
        received.push_back(line.text);
    }
    EXPECT_EQ(firstDifference(received, texts), "none");
    // The stops were felt: a send ran out of time, and the connection was kept.
    EXPECT_NE(app.err().find("takes nothing"), std::string::npos) << app.err();
    EXPECT_EQ(waitingIn(spoolPath), 0);
}

TEST_F(Spool, AServerStoppedThriceDuringABacklogGetsEveryMessageOnceInOrder)
{
    server.start();
    expectThreeStopsHarmless(server, spooled("tcp"), spoolPath, work.path());
}

TEST_F(Spool, AServerStoppedThriceDuringABacklogOverTlsGetsEveryMessageOnceInOrder)
{
    const TempDir tlsFolder;
    const TestCertificates certificates{tlsFolder.path()};
    Rsyslog tlsServer(tlsFolder.path(), RsyslogTls("server", false));
    tlsServer.start();
    expectThreeStopsHarmless(tlsServer,
                             tlsServer.destination("tls") + "?ca=" + certificates.pem("ca") +
                                 "&spool=" + spoolPath,
                             spoolPath, work.path());
}

// Over tcp:// a message is taken once the server's TCP has acknowledged it: a server that
// never reads takes no more than its receive buffer holds, and the rest waits, as the quit says.
TEST_F(Spool, AServerThatNeverReadsLeavesTheUnacknowledgedInTheSpool)
{
    const int count = 500;
    const std::string destination = "tcp://127.0.0.1:" + std::to_string(server.port("relp"));
    const auto silent = std::make_unique<SilentServer>(server.port("relp"));
    writeBacklog(spoolPath, destination, count, 4000);
    const auto app = startApp(destination + "?spool=" + spoolPath);
    const Clock::time_point deadline = Clock::now() + 10s;
    while (waitingIn(spoolPath) == count && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_LT(waitingIn(spoolPath), count) << app->err(); // the sender has begun
    app->write("!quit\n");
    EXPECT_EQ(app->wait(15s), "exit 0") << app->err();
    const long long waiting = waitingIn(spoolPath);
    // The receiver's buffer untouched by autotuning holds some 128 KiB: about 32 messages.
    EXPECT_GT(waiting, count - 100);
    EXPECT_NE(app->err().find(std::to_string(waiting) + " messages wait in"), std::string::npos)
        << app->err();
}

// A kill -9 while a backlog drains: after the restart every message arrives, in order, and
// what was in flight at the kill, at most the window, may arrive twice.
TEST_F(Spool, AKillDuringABacklogDrainLeavesNoGap)
{
    server.start();
    const std::vector<std::string> texts =
        writeBacklog(spoolPath, server.destination("tcp"), 20000, 100);
    const auto first = startApp(spooled("tcp"));
    ASSERT_TRUE(server.waitForLines(500, 20s)) << server.output();
    first->signal(SIGKILL);
    EXPECT_EQ(first->wait(5s), "signal 9");
    EXPECT_GT(waitingIn(spoolPath), 0) << "the backlog had drained before the kill";
    const auto second = startApp(spooled("tcp"));
    ASSERT_TRUE(server.waitForLines(texts.size(), 30s)) << server.output();
    second->write("!quit\n");
    EXPECT_EQ(second->wait(15s), "exit 0") << second->err();
    const std::vector<std::string> received = textsOf(server.lines());
    EXPECT_EQ(firstDifference(firstArrivals(received), texts), "none");
    EXPECT_LE(received.size(),
              texts.size() + savers::syslog::SyslogForwarder::streamWindow.messages);
}

// The same over RELP, killed twice, told apart as a receiver downstream can: by the identifier
// in each line's structured data. Grouped by it, the lines hold each message once and in
// order, also where two messages one after another have the same text (which no grouping by
// text could tell from a repeat), and a repeat keeps its first attempt's time.
TEST_F(Spool, KillsDuringABacklogDrainOverRelpLeaveEachMessageOnceByItsIdentifier)
{
    server.start();
    // Large enough that the drain, which takes a whole window's removals at once, is still
    // going at the second kill: 6,000 drained before it in a tsan build on two cores.
    const std::vector<std::string> texts =
        writeBacklog(spoolPath, server.destination("relp"), 30000, 100, 2);
    for (const std::size_t killAt : {std::size_t{800}, std::size_t{2500}}) {
        const auto app = startApp(spooled("relp"));
        ASSERT_TRUE(server.waitForLines(killAt, 20s)) << server.output();
        app->signal(SIGKILL);
        EXPECT_EQ(app->wait(5s), "signal 9");
    }
    EXPECT_GT(waitingIn(spoolPath), 0) << "the backlog had drained before the last kill";
    const auto last = startApp(spooled("relp"));
    ASSERT_TRUE(server.waitForLines(texts.size(), 30s)) << server.output();
    last->write("!quit\n");
    EXPECT_EQ(last->wait(15s), "exit 0") << last->err();

    std::vector<std::string> byIdentifier; // each identifier's text, at its first arrival
    std::map<std::string, std::pair<std::string, std::string>> seen; // its text and first try
    std::string previous;
    std::size_t repeats = 0;
    for (const Rsyslog::Line& line : server.lines()) {
        ASSERT_FALSE(line.identifier.empty()) << line.text.substr(0, 20);
        const auto [known, isNew] =
            seen.emplace(line.identifier, std::pair{line.text, line.firstTry});
        if (isNew) {
            // Made in the order typed: a new one is later than every one before it.
            EXPECT_LT(previous, line.identifier);
            previous = line.identifier;
            byIdentifier.push_back(line.text);
            continue;
        }
        ++repeats;
        EXPECT_EQ(known->second, std::pair(line.text, line.firstTry)) << line.identifier;
    }
    EXPECT_EQ(firstDifference(byIdentifier, texts), "none");
    EXPECT_LE(repeats, 2 * savers::syslog::SyslogForwarder::relpWindow.messages);
    std::cout << "[          ] " << repeats
              << " repeats after 2 kills, each told by its identifier\n";
}

TEST_F(Spool, ASecondProgramOnTheSameSpoolIsRefused)
{
    const auto first = startApp(spooled("tcp"));
    ASSERT_TRUE(first->waitForStdout("Enter message", 5s)) << first->err();
    const auto second = startApp(spooled("tcp"));
    EXPECT_EQ(second->wait(10s), "exit 1");
    EXPECT_NE(second->err().find("is in use by process " + std::to_string(first->id())),
              std::string::npos)
        << second->err();
    first->write("!quit\n");
    EXPECT_EQ(first->wait(15s), "exit 0") << first->err();
}

std::size_t threadsOf(pid_t pid);

// The lock belongs to the file: another name for it is the same spool.
TEST_F(Spool, ASecondProgramOnTheSameSpoolThroughALinkIsRefused)
{
    const auto first = startApp(spooled("tcp"));
    ASSERT_TRUE(first->waitForStdout("Enter message", 5s)) << first->err();
    const std::string link = work.file("link.db");
    ASSERT_EQ(symlink(spoolPath.c_str(), link.c_str()), 0);
    const auto second = startApp(server.destination("tcp") + "?spool=" + link);
    EXPECT_EQ(second->wait(10s), "exit 1");
    EXPECT_NE(second->err().find("the spool \"" + link + "\" is in use by process " +
                                 std::to_string(first->id())),
              std::string::npos)
        << second->err();
    first->write("!quit\n");
    EXPECT_EQ(first->wait(15s), "exit 0") << first->err();
}

// A spool that loses its name while the server is down, removed during the quit's wait or
// renamed before a message: what waits is written into a spool made afresh at the name, and
// the next run sends it.
// The queue's worker has ended, one thread fewer than while it ran: the saver's teardown, and
// its wait for the server, have begun.
bool teardownBegun(pid_t pid, std::size_t threadsWhileRunning)
{
    const Clock::time_point deadline = Clock::now() + 10s;
    while (threadsOf(pid) >= threadsWhileRunning && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    return threadsOf(pid) < threadsWhileRunning;
}

class LostName : public Spool, public testing::WithParamInterface<const char*> {};

TEST_P(LostName, TheWaitingMessagesGoToANewSpoolOfTheNameForTheNextRun)
{
    const bool renamed = std::string(GetParam()) == "RenamedBeforeAMessage";
    std::vector<std::string> texts = numbered("kept", 3);
    const auto first = startApp(spooled("tcp"));
    first->write(typedAtBase(texts));
    ASSERT_TRUE(waitForWaiting(spoolPath, 3, 10s)) << first->err();
    if (renamed) {
        ASSERT_EQ(rename(spoolPath.c_str(), work.file("moved.db").c_str()), 0);
        texts.emplace_back("after the rename");
        first->write(texts.back() + "\n\n");
        ASSERT_TRUE(waitForWaiting(spoolPath, 4, 10s)) << first->err();
    }
    const std::size_t threads = threadsOf(first->id());
    first->write("!quit\n");
    if (!renamed) {
        ASSERT_TRUE(teardownBegun(first->id(), threads));
        ASSERT_EQ(unlink(spoolPath.c_str()), 0);
    }
    EXPECT_EQ(first->wait(15s), "exit 0") << first->err();
    EXPECT_NE(first->err().find(std::to_string(texts.size()) + " messages wait in \"" + spoolPath +
                                "\" for the next run"),
              std::string::npos)
        << first->err();
    EXPECT_EQ(countOf(first->err(), "Not saved"), 0U) << first->err();
    EXPECT_EQ(waitingIn(spoolPath), static_cast<long long>(texts.size()));

    server.start();
    const auto second = startApp(spooled("tcp"));
    second->write("!quit\n");
    EXPECT_EQ(second->wait(15s), "exit 0") << second->err();
    expectAllInOrder(texts, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LostName,
                         testing::Values("RemovedDuringTheQuitsWait", "RenamedBeforeAMessage"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// Where no spool can be made at the name again, each message that waited is listed.
TEST_F(Spool, ASpoolReplacedByAFolderDuringTheQuitsWaitListsEachMessageAsNotSaved)
{
    const auto app = startApp(spooled("tcp"));
    app->write(typedAtBase({"one", "two"}));
    ASSERT_TRUE(waitForWaiting(spoolPath, 2, 10s)) << app->err();
    const std::size_t threads = threadsOf(app->id());
    app->write("!quit\n");
    ASSERT_TRUE(teardownBegun(app->id(), threads));
    ASSERT_EQ(unlink(spoolPath.c_str()), 0);
    ASSERT_EQ(mkdir(spoolPath.c_str(), 0700), 0);
    app->wait(15s);
    EXPECT_NE(app->err().find("cannot open the spool \"" + spoolPath + "\": it is a folder"),
              std::string::npos)
        << app->err();
    EXPECT_NE(app->err().find("Not saved (Middle): one\nNot saved (Middle): two\n"),
              std::string::npos)
        << app->err();
}

// The server was down, then something else took its port: a new reason is a change of state,
// told at the next message, not only at the quit.
TEST_F(Spool, ANewReasonDuringAnOutageGetsItsOwnLine)
{
    const auto app = startApp(spooled("relp"));
    // The sender's news shows at the next message typed after it.
    int typed = 0;
    const auto typeUntilLines = [&app, &typed](std::size_t lines) {
        const Clock::time_point deadline = Clock::now() + 20s;
        while (countOf(app->err(), "spooled: ") < lines && Clock::now() < deadline) {
            const std::size_t seen = app->err().size();
            app->write("message " + std::to_string(++typed) + "\n\n");
            app->waitForStderr("spooled: ", 300ms, seen);
        }
    };
    typeUntilLines(1);
    ASSERT_EQ(countOf(app->err(), "spooled: "), 1U) << app->err();
    const SilentServer silent(server.port("relp"));
    typeUntilLines(2);
    const std::string err = app->err();
    EXPECT_EQ(countOf(err, "spooled: "), 2U) << err;
    const std::size_t second = err.find("spooled: ", err.find("spooled: ") + 1);
    ASSERT_NE(second, std::string::npos) << err;
    EXPECT_NE(err.find("no answer", second), std::string::npos) << err;
    app->signal(SIGKILL);
    app->wait(5s);
}

TEST_F(Spool, AServerThatNeverAnswersCostsAtMostTheDrainTimeAtTheQuit)
{
    const auto silent = std::make_unique<SilentServer>(server.port("relp"));
    const auto app = startApp(spooled("relp"));
    app->write(typedAtBase({"one", "two", "three"}));
    ASSERT_TRUE(waitForWaiting(spoolPath, 3, 10s)) << app->err();
    const Clock::time_point quitAt = Clock::now();
    app->write("!quit\n");
    EXPECT_EQ(app->wait(15s), "exit 0") << app->err();
    const auto taken = since(quitAt);
    EXPECT_LT(taken, 8s); // the sender's five seconds, the program's own drain and start-up
    EXPECT_NE(app->err().find("3 messages wait in"), std::string::npos) << app->err();
    EXPECT_EQ(waitingIn(spoolPath), 3);
}

// A RELP server of the test's own that takes every message but those holding "poison", which
// it answers with 500, as a server answers a message it will not take.
class PickyRelpServer {
public:
    PickyRelpServer() : listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
    }
    ~PickyRelpServer()
    {
        stop = true;
        thread.join();
        close(listener);
    }
    PickyRelpServer(const PickyRelpServer&) = delete;
    PickyRelpServer& operator=(const PickyRelpServer&) = delete;
    PickyRelpServer(PickyRelpServer&&) = delete;
    PickyRelpServer& operator=(PickyRelpServer&&) = delete;

    std::string destination() const { return "relp://127.0.0.1:" + std::to_string(port); }
    std::vector<std::string> taken() const
    {
        const std::scoped_lock lock(mutex);
        return messages;
    }
    int refusals() const { return refused; }

private:
    // Waits for fd to be readable for at most 100 ms, so that a stop is seen.
    static bool readable(int fd)
    {
        pollfd wanted{fd, POLLIN, 0};
        return poll(&wanted, 1, 100) == 1;
    }

    void serve()
    {
        while (!stop) {
            if (!readable(listener)) {
                continue;
            }
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                talk(client);
                close(client);
            }
        }
    }

    void talk(int client)
    {
        RelpReader reader;
        std::array<char, 4096> buffer{};
        while (!stop) {
            if (!readable(client)) {
                continue;
            }
            const ssize_t count = read(client, buffer.data(), buffer.size());
            if (count <= 0) {
                return;
            }
            reader.add(buffer.data(), static_cast<std::size_t>(count));
            while (const std::optional<RelpFrame> frame = reader.next()) {
                std::string answer = "200 OK";
                if (frame->command == "open") {
                    answer += "\nrelp_version=0\nrelp_software=test\ncommands=syslog\n";
                } else if (frame->command == "syslog") {
                    if (frame->data.find("poison") != std::string::npos) {
                        answer = "500 not taken";
                        ++refused;
                    } else {
                        const std::scoped_lock lock(mutex);
                        messages.push_back(frame->data.substr(frame->data.rfind(' ') + 1));
                    }
                }
                const std::string reply = RelpFrame{frame->txnr, "rsp", answer}.encode();
                if (write(client, reply.data(), reply.size()) !=
                    static_cast<ssize_t>(reply.size())) {
                    return;
                }
            }
        }
    }

    int listener;
    int port = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    mutable std::mutex mutex;
    std::vector<std::string> messages; // the last word of each message taken; guarded by mutex
    std::thread thread;
};

// Offered three times and refused each time, a message is set aside in the spool and the next
// one goes out.
TEST_F(Spool, AMessageTheServerRefusesThriceIsSetAsideAndTheNextGoesOut)
{
    PickyRelpServer picky;
    const auto app = startApp(picky.destination() + "?spool=" + spoolPath);
    app->write(typedAtBase({"before", "poison", "after"}) + "!quit\n");
    EXPECT_EQ(app->wait(15s), "exit 0") << app->err();
    EXPECT_EQ(picky.taken(), (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(picky.refusals(), 3);
    EXPECT_NE(app->err().find("set aside"), std::string::npos) << app->err();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(spoolPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT importance, message, reason FROM refused", -1, &query,
                                 nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    const auto column = [query](int index) {
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(query, index)));
    };
    EXPECT_EQ(column(0), "Middle");
    EXPECT_EQ(column(1), "poison");
    EXPECT_NE(column(2).find("500 not taken"), std::string::npos) << column(2);
    EXPECT_EQ(sqlite3_step(query), SQLITE_DONE);
    sqlite3_finalize(query);
    sqlite3_close(db);
    EXPECT_EQ(waitingIn(spoolPath), 0);
}

// In a backlog the messages after a refused one are sent before its answer comes: it is set
// aside (at once where later ones were in flight, after three refusals where none were), and
// the others arrive in their order, each once.
TEST_F(Spool, AMessageRefusedInsideABacklogIsSetAsideAndTheOthersKeepTheirOrder)
{
    PickyRelpServer picky;
    std::vector<std::string> expected;
    {
        const kit::spool::SpoolLock lock(spoolPath);
        kit::spool::Spool spool(spoolPath, lock.path(), picky.destination(),
                                kit::spool::Spool::Side::Saver);
        const int count = 400;
        for (int number = 1; number <= count; ++number) {
            const std::string text = number == count / 2 ? "poison" : "m" + std::to_string(number);
            spool.add(text, ISaver::Middle, std::chrono::system_clock::now());
            if (text != "poison") {
                expected.push_back(text);
            }
        }
    }
    const auto app = startApp(picky.destination() + "?spool=" + spoolPath);
    const Clock::time_point deadline = Clock::now() + 15s;
    while (picky.taken().size() < expected.size() && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    app->write("!quit\n");
    EXPECT_EQ(app->wait(15s), "exit 0") << app->err();
    EXPECT_EQ(firstDifference(picky.taken(), expected), "none");
    EXPECT_GE(picky.refusals(), 1);
    EXPECT_LE(picky.refusals(), kit::spool::SpoolSender::refusalLimit);
    EXPECT_NE(app->err().find("set aside"), std::string::npos) << app->err();
    EXPECT_EQ(waitingIn(spoolPath), 0);
}

std::size_t threadsOf(pid_t pid)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        ++count;
    }
    return count;
}

// Sends a stop signal once the one before has been handled: two at once may merge into one.
bool stopAndWait(pid_t pid)
{
    kill(pid, SIGINT);
    const Clock::time_point deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("ShdPnd:", 0) == 0 &&
                (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGINT - 1))) == 0) {
                return true;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The sender's drain at the quit runs in the saver's teardown: a second stop ends it through the
// program's escape, and every message stays in the spool.
TEST_F(Spool, ASecondStopDuringTheDrainEndsTheRunAndLosesNothing)
{
    const auto app = startApp(spooled("relp"));
    app->write(typedAtBase({"one", "two"}));
    ASSERT_TRUE(waitForWaiting(spoolPath, 2, 10s)) << app->err();
    const std::size_t threads = threadsOf(app->id());
    app->write("!quit\n");
    // The queue's worker has ended: the saver's teardown, and its drain, have begun.
    const Clock::time_point deadline = Clock::now() + 10s;
    while (threadsOf(app->id()) >= threads && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_LT(threadsOf(app->id()), threads);
    ASSERT_TRUE(stopAndWait(app->id()));
    app->signal(SIGINT);
    const Clock::time_point stopped = Clock::now();
    EXPECT_EQ(app->wait(10s), "exit 130") << app->err();
    EXPECT_LT(since(stopped), 4s); // the escape's 1.5 s, well short of the drain's 5 s
    EXPECT_NE(app->err().find("nothing was lost"), std::string::npos) << app->err();
    EXPECT_EQ(waitingIn(spoolPath), 2);
}

struct BadSpool {
    std::string name;
    std::string destination; // "" for the test's own tcp:// with the spool; SPOOL: its path
    std::string error;       // part of the line on standard error
};

void PrintTo(const BadSpool& bad, std::ostream* out)
{
    *out << bad.name;
}

class RefusedAtStart : public Spool, public testing::WithParamInterface<BadSpool> {};

// Another application's SQLite database: a table of its own, its own mark, a rollback journal.
void makeOtherApplicationsDatabase(const std::string& path)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "PRAGMA application_id = 42; CREATE TABLE notes (text TEXT); "
                           "INSERT INTO notes VALUES ('keep me')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

TEST_P(RefusedAtStart, EndsWithStatusOneAndLeavesTheFileAlone)
{
    const BadSpool& bad = GetParam();
    if (bad.name == "NotASpool") {
        std::ofstream(spoolPath) << "these are somebody's notes, not a database\n";
    }
    if (bad.name == "OtherDestination") { // a spool kept for another server
        const auto other = startApp("tcp://127.0.0.1:9?spool=" + spoolPath);
        other->write("!quit\n");
        ASSERT_EQ(other->wait(15s), "exit 0") << other->err();
    }
    if (bad.name == "OtherApplication") {
        makeOtherApplicationsDatabase(spoolPath);
    }
    if (bad.name == "Folder") {
        ASSERT_EQ(mkdir(spoolPath.c_str(), 0700), 0);
    }
    if (bad.name == "Fifo") {
        ASSERT_EQ(mkfifo(spoolPath.c_str(), 0600), 0);
    }
    if (bad.name == "SecondHardLink") { // two names would give one database two -wal files
        std::ofstream(spoolPath).flush();
        ASSERT_EQ(link(spoolPath.c_str(), work.file("second.db").c_str()), 0);
    }
    struct stat status {};
    const bool regular = stat(spoolPath.c_str(), &status) == 0 && S_ISREG(status.st_mode);
    const std::string before = regular ? readFile(spoolPath) : "";
    std::string destination = bad.destination.empty() ? spooled("tcp") : bad.destination;
    const std::size_t mark = destination.find("SPOOL");
    if (mark != std::string::npos) {
        destination.replace(mark, 5, spoolPath);
    }
    const auto app = startApp(destination);
    EXPECT_EQ(app->wait(10s), "exit 1");
    EXPECT_NE(app->err().find(bad.error), std::string::npos) << app->err();
    EXPECT_EQ(app->out().find("Enter message"), std::string::npos) << app->out();
    if (regular && bad.name != "OtherDestination") {
        EXPECT_TRUE(readFile(spoolPath) == before) << "the refused file was changed";
    }
    if (bad.name != "OtherDestination") {
        for (const char* const side : {"-wal", "-shm", "-journal", ".lock"}) {
            EXPECT_FALSE(std::filesystem::exists(spoolPath + side)) << side;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(work.file("sp"))); // the name cut at a NUL
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedAtStart,
    testing::Values(BadSpool{"NotASpool", "", "file is not a database"},
                    BadSpool{"OtherDestination", "", "it keeps messages for tcp://127.0.0.1:9"},
                    BadSpool{"OtherApplication", "", "it is not a spool of this saver"},
                    BadSpool{"OnUdp", "udp://127.0.0.1:9?spool=SPOOL", "udp:// hears nothing"},
                    BadSpool{"FolderMissing", "tcp://127.0.0.1:9?spool=/nonexistent/spool.db",
                             "cannot open the spool \"/nonexistent/spool.db\": No such file or "
                             "directory: the folder \"/nonexistent\" does not exist; create it "
                             "first (mkdir -p /nonexistent)"},
                    BadSpool{"NulInTheName", "tcp://127.0.0.1:9?spool=sp%00zzz.db",
                             "the value of spool= holds a NUL byte"},
                    BadSpool{"Folder", "", "\": it is a folder; name a file"},
                    BadSpool{"Fifo", "", "\": it is a FIFO"},
                    BadSpool{"Device", "tcp://127.0.0.1:9?spool=/dev/null",
                             "cannot open the spool \"/dev/null\": it is a device"},
                    BadSpool{"SecondHardLink", "", "\": it has 2 hard links"},
                    // a size past 2^64 bytes once wrapped round to a small one
                    BadSpool{"SizeWrapping", "tcp://127.0.0.1:9?spool=SPOOL&spool_max=17179869185G",
                             "spool_max=17179869185G is too large: a size is at most 8589934591G"},
                    BadSpool{"SizeOverflowing",
                             "tcp://127.0.0.1:9?spool=SPOOL&spool_max=9000000000G",
                             "spool_max=9000000000G is too large"}),
    [](const testing::TestParamInfo<BadSpool>& info) { return info.param.name; });

// What arrived, in brief: a failure must not print kilobytes of filler.
std::string brief(const std::vector<std::string>& texts)
{
    std::string out;
    for (const std::string& text : texts) {
        out += std::to_string(text.size()) + " bytes ending " +
               text.substr(text.size() < 8 ? 0 : text.size() - 8) + "\n";
    }
    return out;
}

struct FullCase {
    std::string name;
    std::size_t size;  // of each message
    int count;         // messages typed
    std::string error; // part of the line that holds the dialogue back
};

void PrintTo(const FullCase& full, std::ostream* out)
{
    *out << full.name;
}

class WhenFull : public Spool, public testing::WithParamInterface<FullCase> {};

// The server is down until the spool is full; the program's queue then waits and retries, and
// once the server is up every message arrives, in order, before the quit.
TEST_P(WhenFull, TheDialogueWaitsAndNothingIsLost)
{
    const FullCase& full = GetParam();
    std::string settings = "&spool_max=350";
    if (full.name == "Disk") {
        const std::string disk = work.file("disk");
        mkdir(disk.c_str(), 0700);
        if (mount("app-spool-test", disk.c_str(), "tmpfs", 0, "size=512k") != 0) {
            GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
        }
        spoolPath = disk + "/central.db";
        settings = "";
    }
    const std::vector<std::string> texts =
        numbered(std::string(full.size, 'x') + " full", full.count);
    const auto app = startApp(spooled("tcp", settings));
    app->write(typedAtBase(texts));
    const bool held = app->waitForStderr(full.error, 20s);
    server.start();
    const bool all = server.waitForLines(texts.size(), 30s);
    app->write("!quit\n");
    EXPECT_EQ(app->wait(20s), "exit 0") << app->err().substr(0, 2000);
    const std::vector<std::string> received = textsOf(server.lines());
    if (full.name == "Disk") {
        umount2(work.file("disk").c_str(), MNT_DETACH);
    }
    EXPECT_TRUE(held) << app->err().substr(0, 2000);
    EXPECT_TRUE(all) << server.output().substr(0, 2000);
    EXPECT_TRUE(received == texts) << brief(received);
    EXPECT_EQ(countOf(app->err(), "Not saved"), 0U) << app->err().substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Cases, WhenFull,
                         testing::Values(FullCase{"SpoolMax", 100, 6, "spool_max is 350"},
                                         FullCase{"Disk", 3000, 150, "full"}),
                         [](const testing::TestParamInfo<FullCase>& info) {
                             return info.param.name;
                         });

// After a clean quit the -wal is gone; on a disk filled since, it cannot be made again.
TEST_F(Spool, AFullDiskAtTheStartIsNamedAsSuch)
{
    const std::string disk = work.file("disk");
    mkdir(disk.c_str(), 0700);
    if (mount("app-spool-test", disk.c_str(), "tmpfs", 0, "size=512k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    }
    spoolPath = disk + "/central.db";
    const auto first = startApp(spooled("tcp"));
    first->write("kept\n\n!quit\n");
    const std::string firstStatus = first->wait(15s);
    {
        std::ofstream filler(disk + "/filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
               filler.flush()) {
        }
    }
    const auto second = startApp(spooled("tcp"));
    const std::string secondStatus = second->wait(15s);
    umount2(disk.c_str(), MNT_DETACH);
    EXPECT_EQ(firstStatus, "exit 0") << first->err();
    EXPECT_EQ(secondStatus, "exit 1");
    EXPECT_NE(second->err().find("cannot open the spool \"" + spoolPath + "\": the disk is full"),
              std::string::npos)
        << second->err();
}

} // namespace
