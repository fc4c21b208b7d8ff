/*
 * Sets up a spooled backlog and measures how it drains. writeBacklog fills a spool with numbered
 * messages, copySpool places a copy for a run, and spoolingSaver builds the saver that works on
 * it. ReceivedLines then follows the receiver's file until enough lines have come; it must be made
 * before the drain starts, because it skips what the file already holds. The remaining functions
 * summarise the runs and read a process's memory and CPU time from /proc.
 */
#include "benchmarks/SpoolBacklog.h"

#include "kit/Fd.h"
#include "kit/spool/Spool.h"
#include "kit/spool/SpoolLock.h"
#include "savers/syslog/SyslogForwarder.h"
#include "savers/syslog/connection/Addresses.h"
#include "savers/syslog/connection/Connector.h"
#include "savers/syslog/destination/Destination.h"
#include "savers/syslog/framing/OctetCounting.h"
#include "savers/syslog/framing/RelpTransport.h"
#include "savers/syslog/message/MessageFormat.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace spoolcost {

namespace {

namespace fs = std::filesystem;
using savers::syslog::destination::Destination;
using savers::syslog::message::MessageFormat;

const int numberWidth = 6;
const std::size_t readChunk = 1 << 16;
const auto lookStep = std::chrono::milliseconds(1);
const double nanosPerSecond = 1e9;

} // namespace

std::string numbered(std::size_t index)
{
    // Room for six digits, the space and the terminating zero. Index 42 gives "000042 " followed
    // by 93 filler letters; index must stay below 1000000 for the space to fit.
    std::array<char, numberWidth + 2> number{};
    std::snprintf(number.data(), number.size(), "%06zu ", index);
    std::string text = number.data();
    text.resize(messageSize, 'm');
    return text;
}

std::unique_ptr<kit::spool::SpoolingSaver> spoolingSaver(const std::string& destination,
                                                         const std::string& spoolPath)
{
    // Two independent choices follow: TLS or plain for the connector, RELP or octet counting for
    // the transport that takes it over. RelpTls thus gets a TlsConnector inside a RelpTransport,
    // and a kind not named in either test gets plain octet counting.
    const Destination parsed = Destination::parse(destination);
    std::unique_ptr<savers::syslog::connection::Connector> connector;
    if (parsed.kind == Destination::Kind::Tls || parsed.kind == Destination::Kind::RelpTls) {
        auto context = std::make_unique<const savers::syslog::connection::TlsContext>(parsed);
        connector = std::make_unique<savers::syslog::connection::TlsConnector>(
            savers::syslog::connection::endpointOf(parsed), std::move(context));
    } else {
        connector = std::make_unique<savers::syslog::connection::PlainConnector>(
            savers::syslog::connection::endpointOf(parsed));
    }
    std::unique_ptr<savers::syslog::framing::Transport> transport;
    if (parsed.kind == Destination::Kind::Relp || parsed.kind == Destination::Kind::RelpTls) {
        transport = std::make_unique<savers::syslog::framing::RelpTransport>(std::move(connector));
    } else {
        transport =
            std::make_unique<savers::syslog::framing::OctetCountingTransport>(std::move(connector));
    }
    // Only the path is set; the other settings keep their defaults.
    kit::spool::SpoolingSaver::Settings settings;
    settings.path = spoolPath;
    return std::make_unique<kit::spool::SpoolingSaver>(
        settings, std::make_unique<savers::syslog::SyslogForwarder>(
                      destination, std::move(transport),
                      MessageFormat(MessageFormat::Style::Rfc5424, MessageFormat::machineName(),
                                    static_cast<long>(getpid()))));
}

void writeBacklog(const std::string& path, const std::string& destination, std::size_t count)
{
    // Declared before the spool, so it is destroyed after it and outlives every add.
    const kit::spool::SpoolLock lock(path);
    kit::spool::Spool spool(path, lock.path(), destination, kit::spool::Spool::Side::Saver);
    // Read once, so all the messages carry the same time.
    const auto now = kit::spool::Spool::Clock::now();
    for (std::size_t index = 0; index < count; ++index) {
        spool.add(numbered(index), ISaver::Middle, now);
    }
}

void copySpool(const std::string& from, const std::string& copy)
{
    fs::copy_file(from, copy, fs::copy_options::overwrite_existing);
    if (fs::exists(from + "-wal")) {
        fs::copy_file(from + "-wal", copy + "-wal", fs::copy_options::overwrite_existing);
    }
    // sync covers all file systems, not just the copy; on Linux it returns once the writing is
    // done.
    sync();
}

std::string scratchParent()
{
    return (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path())
        .string();
}

ReceivedLines::ReceivedLines(std::string file) : path(std::move(file)), when(Clock::now())
{
    // With an error code, a file that does not exist yet is no exception: reading then starts at
    // 0. A file of 5000 bytes is read from offset 5000 on.
    std::error_code missing;
    const auto size = fs::file_size(path, missing);
    offset = missing ? 0 : static_cast<long long>(size);
}

// Reads from offset to the present end of the file. A file that cannot be opened counts as nothing
// new, and the next look tries again.
void ReceivedLines::look()
{
    const kit::Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return;
    }
    std::string buffer(readChunk, '\0');
    for (;;) {
        const ssize_t got = pread(file.get(), buffer.data(), buffer.size(), offset);
        if (got <= 0) {
            return;
        }
        offset += got;
        // partial outlives both the chunk and the look, so a line may arrive in pieces: "ab\nc"
        // and later "d\n" make two lines, the last being "cd".
        for (ssize_t index = 0; index < got; ++index) {
            const char letter = buffer[static_cast<std::size_t>(index)];
            if (letter == '\n') {
                ++count;
                last = std::move(partial);
                // A string that was moved from has no specified content, so it is emptied before
                // the next line begins.
                partial.clear();
            } else {
                partial += letter;
            }
        }
    }
}

// wanted is a total since the object was made, not since the previous call. A look comes before
// the deadline check, so even a limit of zero reads the file once. On a timeout, when keeps its
// earlier value.
bool ReceivedLines::waitFor(std::size_t wanted, std::chrono::milliseconds limit)
{
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        look();
        if (count >= wanted) {
            when = Clock::now();
            return true;
        }
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(lookStep);
    }
}

Spread spreadOf(std::vector<double> values)
{
    // No values give zeros, where front and back would be undefined.
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    // With an even number of values this is the upper of the middle two: 1, 2, 3, 4 gives 3.
    return {values[values.size() / 2], values.front(), values.back()};
}

long peakResidentKb(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // atol skips the blanks after the colon and stops at the unit, so "VmHWM:  5120 kB"
            // gives 5120.
            return std::atol(line.c_str() + std::string("VmHWM:").size());
        }
    }
    return -1;
}

double cpuSeconds(int pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    long long nanos = 0;
    std::error_code gone;
    // Adds up the tasks listed at this moment. When the process is gone the error code leaves the
    // loop empty and the result is 0.
    for (const auto& task : fs::directory_iterator(tasks, gone)) {
        std::ifstream stat(task.path() / "schedstat");
        long long ran = 0;
        // The first number in schedstat is the time spent running, in nanoseconds. A thread that
        // ended after being listed fails to read and adds nothing.
        if (stat >> ran) {
            nanos += ran;
        }
    }
    return static_cast<double>(nanos) / nanosPerSecond;
}

} // namespace spoolcost
