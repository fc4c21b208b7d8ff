// The syslog saver's spool beside its peers, each measured in the same run, against a private
// rsyslogd (the tests' own, which is why this is built with the tests):
//   - a spooled Save (one durable transaction, the server down) beside the SQLite saver's Save
//     into the same folder, in turns;
//   - a backlog of 10,000 messages of 100 B drained over tcp:// and relp://, beside logger(1)
//     sending the same lines with the same header over tcp with octet counting;
//   - the peak resident memory of a process that drains a backlog, beside the same process
//     with an empty spool.
//   - backlogs of 1,000, 10,000 and 100,000 drained over tcp:// and tls:// until the spool is
//     empty, beside the same frames written by a client of its own and waited for until the
//     server's kernel has acknowledged them all.
//   build/spool_cost [saves, 1000] [runs, 7] [large backlog, 100000]
//   build/spool_cost --backlogs [runs, 7]   (the backlogs over tcp and tls alone)
// Exit status 1 when a figure misses its target.
#include "benchmarks/Loopback.h"
#include "benchmarks/SpoolBacklog.h"
#include "src/loader/SaverLib.h"
#include "tests/support/Process.h"
#include "tests/support/Rsyslog.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"

#include "savers/syslog/connection/ByteStream.h"
#include "savers/syslog/message/MessageFormat.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace app; // the program's classes under test

namespace {

using namespace std::chrono_literals;
using spoolcost::ReceivedLines;
using spoolcost::Spread;
using Clock = ReceivedLines::Clock;

const int defaultSaves = 1000;
const int defaultRuns = 7;
const std::size_t backlogSize = 10000;
const std::size_t defaultLargeBacklog = 100000;
const auto drainLimit = 300s;
const double saveTarget = 1.2;
const double tcpTarget = 2.0;
const double relpTarget = 3.0;
const auto acknowledgementLook = std::chrono::microseconds(20); // the floor asks SIOCOUTQ
const double tlsTarget = 2.0; // a drain against the fair floor, tcp and tls
const auto nudgeAfter = 1ms;  // as the saver's forwarder waits before it nudges
const int mostNudges = 2;
// A backlog nine times larger may not cost this much more memory: about 12 bytes a message
// for the 90,000 more, where keeping each message in memory would cost at least its 100 B.
const long growthLimitKb = 1024;
const double shortFigure = 10; // below it, two decimals
const int countWidth = 6;
const double millisPerSecond = 1e3;
const double microsPerSecond = 1e6;

double millisSince(Clock::time_point start, Clock::time_point end)
{
    return std::chrono::duration<double, std::milli>(end - start).count();
}

std::string shown(const Spread& spread, const char* unit)
{
    std::ostringstream text;
    text << std::fixed << std::setprecision(spread.median < shortFigure ? 2 : 1) << spread.median
         << ' ' << unit << " (" << spread.min << "–" << spread.max << ")";
    return text.str();
}

std::string ratio(double value, double target, bool& missed)
{
    missed = missed || value > target;
    std::ostringstream text;
    text << std::fixed << std::setprecision(2) << value << "× (target ≤ " << target << "×, "
         << (value > target ? "missed" : "met") << ")";
    return text.str();
}

void saveOnce(kit::spool::SpoolingSaver& saver, const std::string& message)
{
    try {
        saver.Save(message, ISaver::Middle);
    } catch (const std::exception&) {
        // the line about the server being down: offered again, as the program does
        saver.Save(message, ISaver::Middle);
    }
}

// Both savers write into one folder, so that they pay the same disk; they take turns, the
// order turned round each time, so that neither has the quieter moments.
bool compareSaves(const Rsyslog& down, const std::string& folder, int count)
{
    std::unique_ptr<SaverLib> sqlite;
    {
        const CurrentDir inPlugin(SQLITE_SAVER_DIR);
        sqlite = std::make_unique<SaverLib>(folder + "/messages.db", ISaver::Middle);
    }
    const auto spooled = spoolcost::spoolingSaver(down.destination("tcp"), folder + "/central.db");
    const std::string message(spoolcost::messageSize, 'm');
    std::vector<double> spoolMicros;
    std::vector<double> sqliteMicros;
    for (int i = 0; i < 2 * count; ++i) {
        const bool spoolTurn = (i % 4 == 0 || i % 4 == 3);
        const auto start = Clock::now();
        if (spoolTurn) {
            saveOnce(*spooled, message);
        } else {
            sqlite->Save(message, ISaver::Middle);
        }
        const double micros =
            std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        (spoolTurn ? spoolMicros : sqliteMicros).push_back(micros);
    }
    const Spread spool = spoolcost::spreadOf(spoolMicros);
    const Spread plain = spoolcost::spreadOf(sqliteMicros);
    bool missed = false;
    std::cout << "durable Save of a 100-byte message, " << count << " each, in turns, in " << folder
              << ":\n"
              << "  SQLite saver            " << shown(plain, "us") << "\n"
              << "  spooled, server down    " << shown(spool, "us") << "  "
              << ratio(spool.median / plain.median, saveTarget, missed) << std::endl;
    return !missed;
}

void checkLogger()
{
    Process help(programPath("logger"), {"--help"}, ".");
    help.wait(10s);
    const std::string said = help.out() + help.err();
    if (said.find("--octet-count") == std::string::npos ||
        said.find("--rfc5424") == std::string::npos) {
        throw std::runtime_error("this logger has no --octet-count or --rfc5424: util-linux's "
                                 "logger is needed (Debian: apt-get install bsdutils)");
    }
}

void checkLast(const ReceivedLines& lines, const std::string& expected, const char* who)
{
    if (lines.lastLine().find(expected) == std::string::npos) {
        throw std::runtime_error(std::string(who) +
                                 ": the last line received is not the last "
                                 "message sent: " +
                                 lines.lastLine());
    }
}

// logger(1) as the peer: the same lines, the same header ("app", this process's id, no
// timeQuality element, which the saver does not send either), timed from its start to the
// last line in the server's file.
double loggerRun(const Rsyslog& server, const std::string& work, const std::string& linesFile)
{
    ReceivedLines lines(work + "/received.log");
    const auto start = Clock::now();
    Process logger(programPath("logger"),
                   {"--tcp", "--octet-count", "--rfc5424=notq", "-n", "127.0.0.1", "-P",
                    std::to_string(server.port("tcp")), "-t", "app",
                    "--id=" + std::to_string(getpid()), "-f", linesFile},
                   work);
    if (!lines.waitFor(backlogSize, drainLimit)) {
        throw std::runtime_error("logger's lines did not all reach rsyslogd:\n" + logger.err());
    }
    const double millis = millisSince(start, lines.reached());
    const std::string how = logger.wait(10s);
    if (how != "exit 0") {
        throw std::runtime_error("logger ended with " + how + ": " + logger.err());
    }
    checkLast(lines, spoolcost::numbered(backlogSize - 1), "logger");
    return millis;
}

// Timed from the sender's start with the server already up: the sender's thread starts in the
// saver's constructor and connects at once, so this is the server's first accepted
// connection plus the spool's opening and one connect, both well under a millisecond. A server
// started under a sender that is waiting would add that sender's pause between attempts.
struct Backlog {
    std::string destination;
    std::string spool; // written once, copied for each run
};

// The spool's count of waiting messages, read on a connection of its own once the saver has
// gone: 0 when the drain removed everything it sent.
std::int64_t waitingIn(const std::string& spoolPath)
{
    sqlite3* database = nullptr;
    std::int64_t waiting = -1;
    if (sqlite3_open_v2(spoolPath.c_str(), &database, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* query = nullptr;
        if (sqlite3_prepare_v2(database, "SELECT messages FROM totals", -1, &query, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(query) == SQLITE_ROW) {
            waiting = sqlite3_column_int64(query, 0);
        }
        sqlite3_finalize(query);
    }
    sqlite3_close(database);
    return waiting;
}

// Waits for the backlog's count lines in rsyslogd's file and checks the last of them.
void awaitLines(ReceivedLines& lines, const std::string& destination, std::size_t count)
{
    if (!lines.waitFor(count, drainLimit)) {
        throw std::runtime_error("the backlog did not reach rsyslogd over " + destination);
    }
    checkLast(lines, spoolcost::numbered(count - 1), destination.c_str());
}

// One run's drain: a fresh copy of the backlog's spool (each run drains a spool of its own),
// rsyslogd's file watched from now, and the clock started.
struct Drain {
    Drain(const Backlog& backlog, const std::string& work, int run)
        : destination(backlog.destination), spoolPath(work + "/run-" + std::to_string(run) + ".db"),
          lines((spoolcost::copySpool(backlog.spool, spoolPath), work + "/received.log")),
          start(Clock::now())
    {
    }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;
    Drain(Drain&&) = delete;
    Drain& operator=(Drain&&) = delete;
    ~Drain()
    {
        std::error_code ignored;
        std::filesystem::remove(spoolPath, ignored);
    }

    [[nodiscard]] std::unique_ptr<ISaver> saver() const
    {
        return spoolcost::spoolingSaver(destination, spoolPath);
    }

    const std::string& destination;
    const std::string spoolPath;
    ReceivedLines lines;
    const Clock::time_point start;
};

// Timed to the last line in rsyslogd's file: the peer, logger, can be timed no other way.
double spoolRunOf(const Backlog& backlog, const std::string& work, int run, std::size_t count)
{
    Drain drain(backlog, work, run);
    double millis = 0;
    {
        const auto saver = drain.saver();
        if (!drain.lines.waitFor(count, drainLimit)) {
            throw std::runtime_error("the backlog did not reach rsyslogd over " +
                                     drain.destination);
        }
        millis = millisSince(drain.start, drain.lines.reached());
    }
    checkLast(drain.lines, spoolcost::numbered(count - 1), drain.destination.c_str());
    return millis;
}

// Timed as the floor is: until the spool is empty, which it is once the sender has seen the
// server's kernel acknowledge every byte and removed every message. The saver's teardown gives
// the sender that time (SpoolingSaver::drainLimit) and returns as soon as nothing waits.
double spoolEmptiedOf(const Backlog& backlog, const std::string& work, int run, std::size_t count)
{
    Drain drain(backlog, work, run);
    drain.saver().reset(); // made and torn down: the teardown drains
    const double millis = millisSince(drain.start, Clock::now());
    const std::int64_t waiting = waitingIn(drain.spoolPath);
    if (waiting != 0) {
        throw std::runtime_error("the spool for " + drain.destination +
                                 " was not emptied: " + std::to_string(waiting) + " messages wait");
    }
    if (count > 0) {
        awaitLines(drain.lines, drain.destination, count);
    }
    return millis;
}

double spoolRun(const Backlog& backlog, const std::string& work, int run)
{
    return spoolRunOf(backlog, work, run, backlogSize);
}

// The fair floor of a drain: a client of its own writes the same frames (the same header and
// lines) in one write, over TLS one SSL_write, and then waits until its kernel says the server
// has acknowledged every byte (SIOCOUTQ 0), as the spool's sender waits before it deletes what
// it sent; and, beside that, until the last line is in rsyslogd's file.
struct FloorTimes {
    double acknowledged = 0;
    double lastLine = 0;
};

// Waits until the server's kernel has acknowledged every byte written on fd (SIOCOUTQ 0),
// nudging a TLS server that holds its acknowledgement as the saver does.
void waitAcknowledged(int fd, SSL* tls)
{
    int nudges = 0;
    int before = -1;
    auto still = Clock::now();
    for (int queued = 1; queued > 0;) {
        if (ioctl(fd, SIOCOUTQ, &queued) != 0) {
            queued = 0;
        }
        if (queued != before) {
            before = queued;
            still = Clock::now();
        } else if (tls != nullptr && nudges < mostNudges && Clock::now() - still >= nudgeAfter) {
            if (SSL_key_update(tls, SSL_KEY_UPDATE_NOT_REQUESTED) == 1) {
                SSL_do_handshake(tls);
            }
            ++nudges;
            still = Clock::now();
        }
        if (queued > 0) {
            std::this_thread::sleep_for(acknowledgementLook);
        }
    }
}

FloorTimes floorRun(int port, const std::string& authority, const std::string& frames,
                    std::size_t count, const std::string& work)
{
    ReceivedLines lines(work + "/received.log");
    const auto start = Clock::now();
    const kit::Fd connection = bench::loopbackConnection(port);
    const int fd = connection.get();
    // Given what the saver does too: no Nagle, and over TLS a key update to a server that
    // holds its acknowledgement of a lone last segment for its delayed-ACK time.
    savers::syslog::connection::sendAtOnce(fd);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(nullptr, &SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> tls(nullptr, &SSL_free);
    if (!authority.empty()) {
        context.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_load_verify_locations(context.get(), authority.c_str(), nullptr);
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
        tls.reset(SSL_new(context.get()));
        SSL_set_fd(tls.get(), fd);
        if (SSL_connect(tls.get()) != 1 ||
            SSL_write(tls.get(), frames.data(), static_cast<int>(frames.size())) !=
                static_cast<int>(frames.size())) {
            throw std::runtime_error("floor: the TLS client failed");
        }
    } else {
        for (std::size_t done = 0; done < frames.size();) {
            const ssize_t sent = send(fd, frames.data() + done, frames.size() - done, 0);
            if (sent <= 0) {
                throw std::runtime_error("floor: send failed");
            }
            done += static_cast<std::size_t>(sent);
        }
    }
    FloorTimes times;
    waitAcknowledged(fd, tls.get());
    times.acknowledged = millisSince(start, Clock::now());
    // Counted, not checked for its last line: given one write of 100,000 lines, rsyslogd's
    // workers write some of them out of order.
    const bool all = lines.waitFor(count, drainLimit);
    times.lastLine = millisSince(start, lines.reached());
    if (tls != nullptr) {
        SSL_shutdown(tls.get());
    }
    if (!all) {
        throw std::runtime_error("the floor's lines did not all reach rsyslogd");
    }
    return times;
}

// The same frames the sender writes for count numbered messages: the header of this process,
// the lines, octet-counted.
std::string framesOf(std::size_t count)
{
    const savers::syslog::message::MessageFormat format(
        savers::syslog::message::MessageFormat::Style::Rfc5424,
        savers::syslog::message::MessageFormat::machineName(), static_cast<long>(getpid()));
    std::string frames;
    const auto moment =
        savers::syslog::message::MessageFormat::Moment::at(std::chrono::system_clock::now());
    for (std::size_t index = 0; index < count; ++index) {
        const std::string frame =
            format.header(ISaver::Middle, moment) + spoolcost::numbered(index);
        frames += std::to_string(frame.size()) + ' ' + frame;
    }
    return frames;
}

// A backlog of each size drained over tcp:// and tls:// against the fair floor on the same
// server, in turns, the one to go first moving on each run. The ratio is taken in each run,
// the spool's drain over the floor's beside it, so that a busy moment of the machine weighs
// on both sides of one ratio.
bool timeTlsDrains(const Rsyslog& plain, const std::string& plainWork, const Rsyslog& secure,
                   const std::string& secureWork, const std::string& authority,
                   const bench::ScratchFolder& scratch, int runs)
{
    bool missed = false;
    std::cout << "a backlog drained until the spool is empty, against the same frames written by "
                 "a client of its own and waited for until all are acknowledged (SIOCOUTQ 0), "
                 "same server, in turns; median of "
              << runs << " runs (min–max), the ratio taken in each run:\n";
    for (const std::size_t count : {std::size_t{1000}, std::size_t{10000}, std::size_t{100000}}) {
        const std::string frames = framesOf(count);
        struct Side {
            const char* name;
            const Rsyslog& server;
            const std::string& work;
            std::string destination;
            std::string authority;
            std::string spool;
            std::vector<double> spoolMillis;
            std::vector<double> ackMillis;
            std::vector<double> lineMillis;
            std::vector<double> ratios;
            std::vector<double> emptyMillis; // the spool opened and closed, nothing waiting
        };
        std::vector<Side> sides;
        sides.push_back({"tcp",
                         plain,
                         plainWork,
                         plain.destination("tcp"),
                         "",
                         spoolcost::inFolder(scratch, "drain-tcp-" + std::to_string(count) + ".db"),
                         {},
                         {},
                         {},
                         {},
                         {}});
        sides.push_back({"tls",
                         secure,
                         secureWork,
                         secure.destination("tls") + "?ca=" + authority,
                         authority,
                         spoolcost::inFolder(scratch, "drain-tls-" + std::to_string(count) + ".db"),
                         {},
                         {},
                         {},
                         {},
                         {}});
        for (Side& side : sides) {
            spoolcost::writeBacklog(side.spool, side.destination, count);
            spoolcost::writeBacklog(side.spool + "-empty", side.destination, 0);
        }
        for (int run = 0; run < runs; ++run) {
            for (Side& side : sides) {
                const Backlog backlog{side.destination, side.spool};
                const int port = side.server.port(side.name);
                for (int turn = 0; turn < 2; ++turn) {
                    if ((turn + run) % 2 == 0) {
                        side.spoolMillis.push_back(spoolEmptiedOf(backlog, side.work, run, count));
                    } else {
                        const FloorTimes floor =
                            floorRun(port, side.authority, frames, count, side.work);
                        side.ackMillis.push_back(floor.acknowledged);
                        side.lineMillis.push_back(floor.lastLine);
                    }
                }
                side.ratios.push_back(side.spoolMillis.back() / side.ackMillis.back());
                side.emptyMillis.push_back(
                    spoolEmptiedOf({side.destination, side.spool + "-empty"}, side.work, run, 0));
            }
        }
        for (Side& side : sides) {
            const Spread spool = spoolcost::spreadOf(side.spoolMillis);
            const Spread ack = spoolcost::spreadOf(side.ackMillis);
            const Spread line = spoolcost::spreadOf(side.lineMillis);
            const Spread ratios = spoolcost::spreadOf(side.ratios);
            std::ostringstream spread;
            spread << std::fixed << std::setprecision(2) << " (" << ratios.min << "–" << ratios.max
                   << ")";
            std::cout << "  " << std::setw(countWidth) << count << " over " << side.name
                      << ": spool " << shown(spool, "ms") << ", floor acknowledged "
                      << shown(ack, "ms") << ", floor's last line " << shown(line, "ms") << ": "
                      << ratio(ratios.median, tlsTarget, missed) << spread.str()
                      << "; the spool opened and closed with nothing waiting (no connection) "
                      << shown(spoolcost::spreadOf(side.emptyMillis), "ms") << std::endl;
        }
    }
    return !missed;
}

bool timeDrains(const Rsyslog& server, const std::string& work, const bench::ScratchFolder& scratch,
                int runs)
{
    checkLogger();
    const Backlog tcp{server.destination("tcp"), spoolcost::inFolder(scratch, "tcp.db")};
    const Backlog relp{server.destination("relp"), spoolcost::inFolder(scratch, "relp.db")};
    for (const Backlog* backlog : {&tcp, &relp}) {
        spoolcost::writeBacklog(backlog->spool, backlog->destination, backlogSize);
    }
    const std::string linesFile = spoolcost::inFolder(scratch, "lines.txt");
    {
        std::ofstream out(linesFile);
        for (std::size_t index = 0; index < backlogSize; ++index) {
            out << spoolcost::numbered(index) << '\n';
        }
    }
    std::vector<double> loggerMillis;
    std::vector<double> tcpMillis;
    std::vector<double> relpMillis;
    for (int run = 0; run < runs; ++run) {
        // The three in turns, the one to go first moving on each run.
        for (int turn = 0; turn < 3; ++turn) {
            switch ((run + turn) % 3) {
            case 0:
                loggerMillis.push_back(loggerRun(server, work, linesFile));
                break;
            case 1:
                tcpMillis.push_back(spoolRun(tcp, work, run));
                break;
            default:
                relpMillis.push_back(spoolRun(relp, work, run));
                break;
            }
        }
    }
    const Spread logger = spoolcost::spreadOf(loggerMillis);
    const Spread spoolTcp = spoolcost::spreadOf(tcpMillis);
    const Spread spoolRelp = spoolcost::spreadOf(relpMillis);
    bool missed = false;
    std::cout << "a backlog of " << backlogSize << " messages of 100 B to the last line in "
              << "rsyslogd's file, median of " << runs << " runs (min–max):\n"
              << "  logger --tcp --octet-count   " << shown(logger, "ms") << "\n"
              << "  spool, tcp://                " << shown(spoolTcp, "ms") << "  "
              << ratio(spoolTcp.median / logger.median, tcpTarget, missed) << "\n"
              << "  spool, relp://               " << shown(spoolRelp, "ms") << "  "
              << ratio(spoolRelp.median / logger.median, relpTarget, missed) << '\n';
    return !missed;
}

struct Drained {
    long peakKb = 0;
    double seconds = 0;
    double cpuSeconds = 0; // of the draining process, every thread
};

// This program again, as a process of its own that drains the spool to the server, sends one
// message of its own behind the backlog, and waits for its standard input to close. The peak
// and the CPU time are read from outside once that message is in the server's file.
Drained drainProcess(const std::string& destination, const std::string& spoolPath,
                     std::size_t backlog, const std::string& work)
{
    ReceivedLines lines(work + "/received.log");
    const auto start = Clock::now();
    Process child(std::filesystem::read_symlink("/proc/self/exe").string(),
                  {"--drain", spoolPath, destination}, work);
    if (!lines.waitFor(backlog + 1, drainLimit)) {
        throw std::runtime_error("the draining process did not send its backlog:\n" + child.err());
    }
    checkLast(lines, "drained", "the draining process");
    Drained drained;
    drained.peakKb = spoolcost::peakResidentKb(child.id());
    drained.cpuSeconds = spoolcost::cpuSeconds(child.id());
    drained.seconds = millisSince(start, lines.reached()) / millisPerSecond;
    child.closeStdin();
    child.wait(10s);
    return drained;
}

bool measureMemory(const Rsyslog& server, const std::string& work,
                   const bench::ScratchFolder& scratch, std::size_t large)
{
    const std::string tcp = server.destination("tcp");
    spoolcost::writeBacklog(spoolcost::inFolder(scratch, "large.db"), tcp, large);
    const std::string spoolPath = work + "/memory.db";
    std::filesystem::remove(spoolPath);
    const long empty = drainProcess(tcp, spoolPath, 0, work).peakKb;
    std::filesystem::remove(spoolPath);
    spoolcost::copySpool(spoolcost::inFolder(scratch, "tcp.db"), spoolPath);
    const long small = drainProcess(tcp, spoolPath, backlogSize, work).peakKb;
    std::filesystem::remove(spoolPath);
    spoolcost::copySpool(spoolcost::inFolder(scratch, "large.db"), spoolPath);
    const Drained big = drainProcess(tcp, spoolPath, large, work);
    std::filesystem::remove(spoolPath);
    const bool grows = (big.peakKb - empty) - (small - empty) > growthLimitKb;
    const double perMessage = microsPerSecond / static_cast<double>(large);
    std::cout << "peak resident memory (VmHWM) of a process draining its spool over tcp://:\n"
              << "  empty spool                  " << empty << " kB\n"
              << "  " << std::setw(countWidth) << backlogSize << " waiting               " << small
              << " kB (+" << small - empty << " kB)\n"
              << "  " << std::setw(countWidth) << large << " waiting               " << big.peakKb
              << " kB (+" << big.peakKb - empty
              << " kB): " << (grows ? "grows with the backlog, missed" : "met") << '\n'
              << std::fixed << std::setprecision(1) << "  the " << large << " drained in "
              << big.seconds << " s (" << big.seconds * perMessage
              << " us a message), of which the process ran " << big.cpuSeconds << " s ("
              << big.cpuSeconds * perMessage << " us a message): the rest it waited\n";
    return !grows;
}

// The process drainProcess starts.
int drain(const std::string& spoolPath, const std::string& destination)
{
    const auto saver = spoolcost::spoolingSaver(destination, spoolPath);
    saver->Save("drained", ISaver::Middle);
    while (std::cin.get() != std::char_traits<char>::eof()) {
    }
    return 0;
}

struct Sizes {
    int saves = defaultSaves;
    int runs = defaultRuns;
    std::size_t large = defaultLargeBacklog;
};

// The backlogs over tcp, through server, and over tls, through a TLS rsyslogd of their own,
// against their floors.
bool timeBacklogs(Rsyslog& server, const std::string& folder, const bench::ScratchFolder& scratch,
                  int runs)
{
    const TempDir tlsFolder;
    const TestCertificates certificates(tlsFolder.path());
    Rsyslog tlsServer(tlsFolder.path(), RsyslogTls());
    tlsServer.start();
    return timeTlsDrains(server, folder, tlsServer, tlsFolder.path(), certificates.pem("ca"),
                         scratch, runs);
}

// The backlogs over tcp and tls against their floor alone, for work on the drain.
int measureBacklogs(int runs)
{
    const TempDir folder;
    Rsyslog server(folder.path());
    server.start();
    const bench::ScratchFolder scratch(spoolcost::scratchParent(), "spool-cost");
    return timeBacklogs(server, folder.path(), scratch, runs) ? 0 : 1;
}

int measure(const Sizes& sizes)
{
    const TempDir folder; // rsyslogd's config and received messages, and the spools
    Rsyslog server(folder.path());
    bool met = compareSaves(server, folder.path(), sizes.saves);
    server.start();
    const bench::ScratchFolder scratch(spoolcost::scratchParent(), "spool-cost");
    met = timeDrains(server, folder.path(), scratch, sizes.runs) && met;
    met = timeBacklogs(server, folder.path(), scratch, sizes.runs) && met;
    met = measureMemory(server, folder.path(), scratch, sizes.large) && met;
    return met ? 0 : 1;
}

int number(int argc, char** argv, int index, int fallback)
{
    return argc > index ? std::max(std::atoi(argv[index]), 1) : fallback;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        if (argc == 4 && std::string(argv[1]) == "--drain") {
            return drain(argv[2], argv[3]);
        }
        if (argc >= 2 && std::string(argv[1]) == "--backlogs") {
            return measureBacklogs(number(argc, argv, 2, defaultRuns));
        }
        Sizes sizes;
        sizes.saves = number(argc, argv, 1, sizes.saves);
        sizes.runs = number(argc, argv, 2, sizes.runs);
        sizes.large =
            static_cast<std::size_t>(number(argc, argv, 3, static_cast<int>(sizes.large)));
        return measure(sizes);
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
}
