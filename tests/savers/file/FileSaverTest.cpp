// The default saver's log file on its own: its whole-line and durability rules, with failures
// made on cue through the kit's system-call table or by a real file size limit. The escape of a
// message is the kit's (EscapeTest.cpp).
#include "kit/SystemIo.h"
#include "savers/file/LogFile.h"
#include "tests/support/LogText.h"
#include "tests/support/SystemCallsForTests.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using savers::file::LogFile;

// ---- The log file ----

// What one call to append failed with: its message, or "" when it did not fail.
std::string failureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

bool sameFile(int fd, const std::string& path)
{
    struct stat opened {};
    struct stat named {};
    return fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

void appendTo(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// The real calls, except the one chosen to fail, and a record of what was called on what:
// the kit's write, writev, fdatasync and fsync entries while it lives, one at a time. A write
// and a writev are counted together, and either may be made to stop short.
class ScriptedCalls {
public:
    ScriptedCalls(std::string folder, std::string log)
        : folder(std::move(folder)), log(std::move(log))
    {
        current = this;
    }
    ~ScriptedCalls() { current = nullptr; }
    ScriptedCalls(const ScriptedCalls&) = delete;
    ScriptedCalls& operator=(const ScriptedCalls&) = delete;
    ScriptedCalls(ScriptedCalls&&) = delete;
    ScriptedCalls& operator=(ScriptedCalls&&) = delete;

    // Counted from 0 per kind; -1 for none.
    int failingWrite = -1;
    int failingSync = -1;
    int error = 0;
    std::size_t firstWriteLimit = std::numeric_limits<std::size_t>::max();
    std::size_t everyWriteLimit = std::numeric_limits<std::size_t>::max();
    std::function<void()> beforeFailure = [] {};
    std::vector<std::string> record;

private:
    static ssize_t write(int fd, const void* data, std::size_t size)
    {
        ScriptedCalls& self = *current;
        const int index = self.writes++;
        self.record.emplace_back("write");
        if (index == self.failingWrite) {
            return self.failNow();
        }
        return self.real.write(fd, data, std::min(size, self.limitOf(index)));
    }

    // The real writev of no more than the limit: the parts past it left out, the last cut.
    static ssize_t writev(int fd, const iovec* parts, int count)
    {
        ScriptedCalls& self = *current;
        const int index = self.writes++;
        self.record.emplace_back("writev");
        if (index == self.failingWrite) {
            return self.failNow();
        }
        std::vector<iovec> taken;
        for (std::size_t left = self.limitOf(index), at = 0;
             left > 0 && at < static_cast<std::size_t>(count); ++at) {
            taken.push_back(parts[at]);
            taken.back().iov_len = std::min(left, parts[at].iov_len);
            left -= taken.back().iov_len;
        }
        return self.real.writev(fd, taken.data(), static_cast<int>(taken.size()));
    }

    static int fdatasync(int fd)
    {
        ScriptedCalls& self = *current;
        const int index = self.syncs++;
        self.record.emplace_back(sameFile(fd, self.log) ? "fdatasync log" : "fdatasync other");
        if (index == self.failingSync) {
            return self.failNow();
        }
        return self.real.fdatasync(fd);
    }

    static int fsync(int fd)
    {
        ScriptedCalls& self = *current;
        self.record.emplace_back(sameFile(fd, self.folder) ? "fsync folder" : "fsync other");
        return self.real.fsync(fd);
    }

    [[nodiscard]] std::size_t limitOf(int index) const
    {
        return std::min(index == 0 ? firstWriteLimit : everyWriteLimit, everyWriteLimit);
    }

    int failNow() const
    {
        beforeFailure();
        errno = error;
        return -1;
    }

    static inline ScriptedCalls* current = nullptr;
    std::string folder;
    std::string log;
    int writes = 0;
    int syncs = 0;
    const kit::SystemCalls real = kit::sys();
    kit::testing::Replaced<decltype(kit::SystemCalls::write)> writeEntry{&kit::SystemCalls::write,
                                                                         &ScriptedCalls::write};
    kit::testing::Replaced<decltype(kit::SystemCalls::writev)> writevEntry{
        &kit::SystemCalls::writev, &ScriptedCalls::writev};
    kit::testing::Replaced<decltype(kit::SystemCalls::fdatasync)> fdatasyncEntry{
        &kit::SystemCalls::fdatasync, &ScriptedCalls::fdatasync};
    kit::testing::Replaced<decltype(kit::SystemCalls::fsync)> fsyncEntry{&kit::SystemCalls::fsync,
                                                                         &ScriptedCalls::fsync};
};

const std::string before = "2026-12-22 10:00:00.000 Low before\n";
const std::string stamp = "2026-12-22 10:00:01.000 High ";
const std::string text = "new line";
const std::string line = stamp + text + "\n";
const std::string part = line.substr(0, 10);
const std::string other = "another writer\n";

// How the line reaches the log: whole, as an escaped line does, or as its stamp, its text and
// its newline in one writev, as a text that needs no escape does.
enum class Shape { whole, inParts };

void appendLine(LogFile& log, Shape shape)
{
    if (shape == Shape::whole) {
        log.append(line);
    } else {
        log.append({stamp, text, "\n"});
    }
}

std::string nameOf(Shape shape)
{
    return shape == Shape::whole ? "Whole" : "InParts";
}

void PrintTo(Shape shape, std::ostream* out)
{
    *out << nameOf(shape);
}

enum class Meanwhile { nothing, anotherWriterAppends, copyTruncate };

struct FailureCase {
    std::string name;
    bool syncFails; // else the write fails after a first write of part
    Meanwhile meanwhile;
    std::string afterFailure;
    std::string afterRetry;
};

void PrintTo(const FailureCase& param, std::ostream* out)
{
    *out << param.name;
}

class LogFileFailure : public ::testing::TestWithParam<std::tuple<FailureCase, Shape>> {
protected:
    TempDir dir;
    std::string path = dir.file("app.log");
    ScriptedCalls calls{dir.path(), path};
};

// A failed write or sync leaves the file as it was before the line, so that the retry writes
// the line whole and once; but only the saver's own bytes at the end are ever cut.
TEST_P(LogFileFailure, LeavesNoPartOfTheLineForTheRetry)
{
    const auto& [param, shape] = GetParam();
    appendTo(path, before);
    LogFile log(path);
    calls.error = param.syncFails ? EIO : ENOSPC;
    if (param.syncFails) {
        calls.failingSync = 0;
    } else {
        calls.failingWrite = 1;
        calls.firstWriteLimit = part.size();
    }
    if (param.meanwhile == Meanwhile::anotherWriterAppends) {
        calls.beforeFailure = [this] { appendTo(path, other); };
    } else if (param.meanwhile == Meanwhile::copyTruncate) {
        calls.beforeFailure = [this] { std::filesystem::resize_file(path, 0); };
    }

    const std::string error = failureOf([&, shape = shape] { appendLine(log, shape); });
    EXPECT_NE(error.find("\"" + path + "\""), std::string::npos) << error;
    EXPECT_NE(error.find(kit::errorText(calls.error)), std::string::npos) << error;
    EXPECT_EQ(error.find("could not be removed"), std::string::npos) << error;
    EXPECT_EQ(readFile(path), param.afterFailure);

    calls.failingSync = -1;
    calls.failingWrite = -1;
    appendLine(log, shape);
    EXPECT_EQ(readFile(path), param.afterRetry);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogFileFailure,
    ::testing::Combine(::testing::ValuesIn(std::vector<FailureCase>{
                           {"WriteStopsPartWay", false, Meanwhile::nothing, before, before + line},
                           {"SyncFails", true, Meanwhile::nothing, before, before + line},
                           {"WriteStopsAfterAnotherWriter", false, Meanwhile::anotherWriterAppends,
                            before + part + other, before + part + other + line},
                           {"SyncFailsAfterAnotherWriter", true, Meanwhile::anotherWriterAppends,
                            before + line + other, before + line + other + line},
                           {"WriteStopsAfterCopyTruncate", false, Meanwhile::copyTruncate, "",
                            line},
                           {"SyncFailsAfterCopyTruncate", true, Meanwhile::copyTruncate, "", line},
                       }),
                       ::testing::Values(Shape::whole, Shape::inParts)),
    [](const auto& info) {
        return std::get<0>(info.param).name + nameOf(std::get<1>(info.param));
    });

struct ShortWriteCase {
    std::string name;
    std::size_t limit; // the most bytes any one call takes
};

void PrintTo(const ShortWriteCase& param, std::ostream* out)
{
    *out << param.name;
}

class LogFileShortWrite : public ::testing::TestWithParam<std::tuple<ShortWriteCase, Shape>> {
protected:
    TempDir dir;
    std::string path = dir.file("app.log");
    ScriptedCalls calls{dir.path(), path};
};

// A write that stops short is finished from the byte where it stopped, wherever that falls
// among the parts, and a line the kernel takes at once is one call: no byte twice, none left
// out, and the line synced once it is whole.
TEST_P(LogFileShortWrite, FinishesTheLineWhereTheCallStopped)
{
    const auto& [param, shape] = GetParam();
    appendTo(path, before);
    LogFile log(path);
    calls.everyWriteLimit = param.limit;
    appendLine(log, shape);
    EXPECT_EQ(readFile(path), before + line);
    const std::size_t callCount = (line.size() + param.limit - 1) / param.limit;
    std::vector<std::string> expected{"fsync folder"}; // a file it may have created
    expected.insert(expected.end(), callCount, shape == Shape::whole ? "write" : "writev");
    expected.emplace_back("fdatasync log");
    EXPECT_EQ(calls.record, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogFileShortWrite,
                         ::testing::Combine(::testing::ValuesIn(std::vector<ShortWriteCase>{
                                                {"TakenAtOnce", line.size()},
                                                {"ByteByByte", 1},
                                                {"StopsInTheStamp", 10},
                                                {"StopsAtTheEndOfTheStamp", stamp.size()},
                                                {"StopsInTheText", stamp.size() + 3},
                                                {"StopsBeforeTheNewline", line.size() - 1},
                                            }),
                                            ::testing::Values(Shape::whole, Shape::inParts)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + nameOf(std::get<1>(info.param));
                         });

using kit::testing::refused;
using kit::testing::replaceHeld;

// A call the system refuses, through the kit's table, at the open or at a line's append.
struct RefusalCase {
    std::string name;
    bool atOpen; // else at the first append, once the log is open
    std::function<std::vector<std::shared_ptr<void>>()> refuse;
    std::string said; // {log} is the log's name, {folder} its folder's, both quoted
    std::string afterFailure;
    std::string afterRetry;
};

void PrintTo(const RefusalCase& param, std::ostream* out)
{
    *out << param.name;
}

std::string filledIn(std::string text, const std::string& path, const std::string& folder)
{
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{log}", path},
                                      std::pair<std::string, std::string>{"{folder}", folder}}) {
        const std::size_t at = text.find(mark);
        if (at != std::string::npos) {
            text.replace(at, mark.size(), "\"" + value + "\"");
        }
    }
    return text;
}

class LogFileRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Every refusal names the file and the reason, and leaves the file as it was before the line
// (or says which part stayed), so that the retry writes the line once the refusal ends.
TEST_P(LogFileRefusal, NamesTheFileAndTheReason)
{
    const RefusalCase& param = GetParam();
    const TempDir dir;
    const std::string path = dir.file("app.log");
    appendTo(path, before);
    if (param.atOpen) {
        const std::string error = failureOf([&] {
            const auto refusal = param.refuse();
            const LogFile log(path);
        });
        EXPECT_EQ(error, filledIn(param.said, path, dir.path()));
        return;
    }
    LogFile log(path);
    const std::string error = failureOf([&] {
        const auto refusal = param.refuse();
        log.append(line);
    });
    EXPECT_EQ(error, filledIn(param.said, path, dir.path()));
    EXPECT_EQ(readFile(path), param.afterFailure);
    log.append(line);
    EXPECT_EQ(readFile(path), param.afterRetry);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, LogFileRefusal,
    ::testing::ValuesIn(std::vector<RefusalCase>{
        {"OpenRefused", true,
         [] {
             return std::vector{
                 replaceHeld(&kit::SystemCalls::openat,
                             [](int, const char*, int, mode_t) { return refused(EMFILE); })};
         },
         "cannot open log file {log}: " + kit::errorText(EMFILE), "", ""},
        {"BlockingModeRefused", true,
         [] {
             return std::vector{replaceHeld(&kit::SystemCalls::fcntl,
                                            &kit::testing::fcntlRefusing<F_SETFL, EINVAL>)};
         },
         "cannot set up log file {log}: " + kit::errorText(EINVAL), "", ""},
        // The folder is opened again at the retry: the new file's name is not durable yet.
        {"FolderRefusedForItsSync", false,
         [] {
             return std::vector{replaceHeld(&kit::SystemCalls::open, [](const char*, int, mode_t) {
                 return refused(ENFILE);
             })};
         },
         "cannot sync the folder {folder} of log file {log}: " + kit::errorText(ENFILE), before,
         before + line},
        {"FileCannotBeChecked", false,
         [] {
             return std::vector{replaceHeld(&kit::SystemCalls::fstat,
                                            [](int, struct stat*) { return refused(EIO); })};
         },
         "cannot check log file {log}: " + kit::errorText(EIO), before, before + line},
        // write(2) that takes nothing without an error: the disk is full.
        {"WriteTakesNothing", false,
         [] {
             return std::vector{
                 replaceHeld(&kit::SystemCalls::write,
                             [](int, const void*, std::size_t) -> ssize_t { return 0; })};
         },
         "cannot write to log file {log}: " + kit::errorText(ENOSPC), before, before + line},
        // The part written cannot be cut back: the line says so, and the part stays.
        {"PartCannotBeRemoved", false,
         [] {
             return std::vector{
                 replaceHeld(&kit::SystemCalls::write,
                             [](int fd, const void* data, std::size_t size) -> ssize_t {
                                 return size == line.size() ? ::write(fd, data, part.size())
                                                            : refused(EIO);
                             }),
                 replaceHeld(&kit::SystemCalls::ftruncate,
                             [](int, off_t) { return refused(EPERM); })};
         },
         "cannot write to log file {log}: " + kit::errorText(EIO) +
             "; the part of the line written could not be removed: " + kit::errorText(EPERM),
         before + part, before + part + line},
    }),
    [](const auto& info) { return info.param.name; });

// Lowers this process's file size limit and ignores SIGXFSZ, as the program does, so that a
// write past the limit stops part-way and the next one fails with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &previousLimit);
        rlimit lowered = previousLimit;
        lowered.rlim_cur = bytes;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &previousAction);
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &previousLimit);
        sigaction(SIGXFSZ, &previousAction, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    FileSizeLimit(FileSizeLimit&&) = delete;
    FileSizeLimit& operator=(FileSizeLimit&&) = delete;

private:
    rlimit previousLimit{};
    struct sigaction previousAction {};
};

TEST(LogFile, LineThatMeetsTheFileSizeLimitLeavesNoPart)
{
    const TempDir dir;
    const std::string path = dir.file("app.log");
    LogFile log(path);
    log.append(before);
    const std::string error = [&] {
        const FileSizeLimit limit(before.size() + part.size());
        return failureOf([&] { log.append(line); });
    }();
    EXPECT_NE(error.find("\"" + path + "\": " + kit::errorText(EFBIG)), std::string::npos) << error;
    EXPECT_EQ(readFile(path), before);
    log.append(line);
    EXPECT_EQ(readFile(path), before + line);
}

// Durable on return: each line is synced, and so is the folder of each file the log opens,
// as it may just have created it.
TEST(LogFile, SyncsEachLineAndTheFolderOfEachNewFile)
{
    const TempDir dir;
    const std::string path = dir.file("app.log");
    ScriptedCalls calls(dir.path(), path);
    LogFile log(path);
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    log.append("one\n");
    log.append("two\n");
    std::filesystem::rename(path, path + ".1");
    log.append("three\n");
    EXPECT_EQ(calls.record, (std::vector<std::string>{"fsync folder", "write", "fdatasync log",
                                                      "write", "fdatasync log", "fsync folder",
                                                      "write", "fdatasync log"}));
    EXPECT_EQ(readFile(path + ".1"), "one\ntwo\n");
    EXPECT_EQ(readFile(path), "three\n");
}

// A log whose folder went away cannot follow its name: that is a failed delivery, not a
// line in the file it had open, until the folder is back.
TEST(LogFile, NameThatCannotBeOpenedAgainFailsUntilItCan)
{
    const TempDir dir;
    const std::string folder = dir.file("logs");
    const std::string path = folder + "/app.log";
    std::filesystem::create_directory(folder);
    LogFile log(path);
    log.append("one\n");
    std::filesystem::rename(folder, dir.file("old"));

    const std::string error = failureOf([&] { log.append("two\n"); });
    EXPECT_EQ(error, "cannot open log file \"" + path + "\": " + kit::errorText(ENOENT) +
                         ": the folder \"" + folder +
                         "\" does not exist; create it first (mkdir -p " + folder + ")");
    EXPECT_EQ(readFile(dir.file("old/app.log")), "one\n");

    std::filesystem::create_directory(folder);
    log.append("two\n");
    EXPECT_EQ(readFile(path), "two\n");
}

} // namespace
