#pragma once

// What spool_cost uses to time a backlog: the messages, the spool as the plug-in makes it,
// and rsyslogd's received file watched for the last line.
#include "benchmarks/ScratchFolder.h"
#include "kit/spool/SpoolingSaver.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace spoolcost {

constexpr std::size_t messageSize = 100;

// Message number index: its number in six digits, then filler, messageSize bytes in all, so
// that the last line received shows that the whole backlog came.
std::string numbered(std::size_t index);

// The saver as the plug-in makes it for a spooled tcp:// or relp:// destination.
std::unique_ptr<kit::spool::SpoolingSaver> spoolingSaver(const std::string& destination,
                                                         const std::string& spoolPath);

// Writes count numbered messages into a new spool at path for destination, through the
// spool's own code, one durable transaction each, as the saver adds them.
void writeBacklog(const std::string& path, const std::string& destination, std::size_t count);

// Copies a closed spool (its -wal too, where one was left) and writes the copy out to the
// disk, so that the run that follows does not pay for the copy's write-back.
void copySpool(const std::string& from, const std::string& copy);

// Where a backlog is written fast and copied to the disk for each run: a folder in memory
// (/dev/shm) where there is one, else the system's temporary folder.
std::string scratchParent();

// The file name in the scratch folder.
inline std::string inFolder(const bench::ScratchFolder& scratch, const std::string& name)
{
    return scratch.path() + "/" + name;
}

// The lines rsyslogd appends to its received file from the moment this object is made; only
// what is new is read at each look, so that waiting costs the same at any size of the file.
class ReceivedLines {
public:
    using Clock = std::chrono::steady_clock;

    explicit ReceivedLines(std::string file);

    // Waits until wanted lines have come; false when limit passes first. Looks every
    // millisecond: a drain of logger's takes tens of them.
    bool waitFor(std::size_t wanted, std::chrono::milliseconds limit);
    // The time the last look found the count reached.
    [[nodiscard]] Clock::time_point reached() const { return when; }
    [[nodiscard]] const std::string& lastLine() const { return last; }

private:
    void look();

    std::string path;
    long long offset = 0;
    std::size_t count = 0;
    std::string partial; // the line being written
    std::string last;
    Clock::time_point when;
};

// The median and the extremes of a few runs.
struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
};
Spread spreadOf(std::vector<double> values);

// VmHWM of the process pid, in kB, or -1 when /proc does not show it.
long peakResidentKb(int pid);
// The CPU time all threads of the process pid have run, from the scheduler's own account.
double cpuSeconds(int pid);

} // namespace spoolcost
