// The default saver in the real program: the log a user reads after typing awkward texts,
// after a log rotation in the middle of a run, and after the disk filled up part-way through a
// line. Every wait for a line watches the log's folder, with a deadline.
#include "kit/SystemIo.h"
#include "tests/support/FolderWatch.h"
#include "tests/support/LogText.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;

std::size_t lineCount(const std::string& path)
{
    const std::string content = readFile(path);
    return static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
}

class FileSaverApp : public ::testing::Test {
protected:
    void SetUp() override { dir.installPlugin(defaultSaverPath()); }

    std::unique_ptr<Process> start(const std::string& logName) const
    {
        return std::make_unique<Process>(appPath(), std::vector<std::string>{logName, "Middle"},
                                         dir.path());
    }

    TempDir dir;
};

// ---- Texts that could break the line or drive the reader's terminal ----

class AwkwardText : public FileSaverApp, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(AwkwardText, IsOneSafeLineThatDecodesToTheExactText)
{
    const std::unique_ptr<Process> app = start("app.log");
    app->write(GetParam().text + "\nHigh\n!quit\n");
    app->closeStdin();
    ASSERT_EQ(app->wait(10s), "exit 0") << app->err();
    EXPECT_EQ(app->err(), "");

    const std::string content = readFile(dir.file("app.log"));
    EXPECT_TRUE(isFreeOfControls(content)) << content;
    const std::vector<LogLine> lines = parseLog(content);
    ASSERT_EQ(lines.size(), 1U) << content;
    EXPECT_EQ(lines[0].importance, "High");
    EXPECT_EQ(lines[0].written, GetParam().written);
    EXPECT_EQ(decodeText(lines[0].written), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AwkwardText,
    ::testing::ValuesIn(std::vector<EscapeCase>{
        {"CarriageReturnForgingAnEntry", "x\r2026-01-01 00:00:00.000 High FORGED",
         "x\\x0d2026-01-01 00:00:00.000 High FORGED"},
        {"TerminalTitle", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"ClearScreen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
        {"Nul", std::string("a\0b", 3), "a\\x00b"},
        {"Tab", "a\tb", "a\\x09b"},
        {"BackslashAndTextThatLooksEscaped", "C:\\x41\\", "C:\\\\x41\\\\"},
        {"Del", "rub\x7fout", "rub\\x7fout"},
        {"InvalidUtf8", "\xff\xc0\xaf|\x80|\xe2\x82", "\\xff\\xc0\\xaf|\\x80|\\xe2\\x82"},
        {"C1ControlAsRawByte",
         "\x9b"
         "31m",
         "\\x9b31m"},
        {"C1ControlAsUtf8",
         "\xc2\x9b"
         "31m\xc2\x85",
         "\\xc2\\x9b31m\\xc2\\x85"},
        {"ValidUtf8StaysAsItIs",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe6\x97\xa5 \xf0\x9f\x98\x80",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe6\x97\xa5 \xf0\x9f\x98\x80"},
        {"Empty", "", ""},
        {"BlanksAtBothEnds", "  two  ", "  two  "},
    }),
    [](const auto& info) { return info.param.name; });

// ---- Log rotation in the middle of a run ----

enum class Rotation { rename, removal, copyTruncate };

struct RotationCase {
    std::string name;
    Rotation rotation;
};

void PrintTo(const RotationCase& param, std::ostream* out)
{
    *out << param.name;
}

class LogRotation : public FileSaverApp, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(LogRotation, LaterLinesGoToTheFileOfTheName)
{
    const std::string log = dir.file("app.log");
    const std::string old = dir.file("app.log.1");
    const FolderWatch watch(dir.path());
    const std::unique_ptr<Process> app = start("app.log");
    app->write("one\n\n");
    ASSERT_TRUE(watch.waitFor([&] { return lineCount(log) == 1; }, 10s)) << app->err();
    EXPECT_EQ(fs::status(log).permissions(), ownerOnly);
    // A user who widened the log's mode keeps it across the rotation.
    const fs::perms widened = ownerOnly | fs::perms::group_read;
    fs::permissions(log, widened);

    switch (GetParam().rotation) {
    case Rotation::rename:
        fs::rename(log, old);
        break;
    case Rotation::removal:
        fs::remove(log);
        break;
    case Rotation::copyTruncate:
        fs::copy_file(log, old);
        fs::resize_file(log, 0);
        break;
    }
    app->write("two\n\n");
    ASSERT_TRUE(watch.waitFor([&] { return lineCount(log) == 1; }, 10s)) << app->err();
    app->write("!quit\n");
    app->closeStdin();
    EXPECT_EQ(app->wait(10s), "exit 0");
    EXPECT_EQ(app->err(), "");

    EXPECT_EQ(messagesIn(log), std::vector<std::string>{"two"});
    EXPECT_EQ(fs::status(log).permissions(), widened);
    if (GetParam().rotation == Rotation::removal) {
        EXPECT_FALSE(fs::exists(old));
    } else {
        EXPECT_EQ(messagesIn(old), std::vector<std::string>{"one"});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LogRotation,
                         ::testing::ValuesIn(std::vector<RotationCase>{
                             {"Rename", Rotation::rename},
                             {"Removal", Rotation::removal},
                             {"CopyTruncate", Rotation::copyTruncate},
                         }),
                         [](const auto& info) { return info.param.name; });

// ---- A FIFO as the log ----

class FifoLog : public FileSaverApp {
protected:
    void SetUp() override
    {
        FileSaverApp::SetUp();
        ASSERT_EQ(mkfifo(fifo.c_str(), S_IRUSR | S_IWUSR), 0) << kit::errorText(errno);
    }

    // A reader of the FIFO, as a user's `cat app.fifo` is; it does not wait for a writer.
    [[nodiscard]] kit::Fd openReader() const
    {
        kit::Fd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        EXPECT_GE(reader.get(), 0) << kit::errorText(errno);
        return reader;
    }

    // What reader gets until it holds count lines or 10 s have passed.
    static std::string readLines(const kit::Fd& reader, std::size_t count)
    {
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (countOf(received, "\n") < count && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{reader.get(), POLLIN, 0};
            if (poll(&ready, 1, 100) > 0) {
                std::array<char, 4096> buffer{};
                const ssize_t got = read(reader.get(), buffer.data(), buffer.size());
                if (got > 0) {
                    received.append(buffer.data(), static_cast<std::size_t>(got));
                }
            }
        }
        return received;
    }

    // The decoded texts of what a reader got.
    static std::vector<std::string> textsOf(const std::string& received)
    {
        std::vector<std::string> texts;
        for (const LogLine& line : parseLog(received)) {
            texts.push_back(decodeText(line.written));
        }
        return texts;
    }

    const std::string fifo = dir.file("app.fifo");
};

TEST_F(FifoLog, WithoutAReaderTheStartFailsAtOnceAndSaysSo)
{
    const std::unique_ptr<Process> app = start("app.fifo");
    app->closeStdin();
    EXPECT_EQ(app->wait(10s), "exit 1") << "blocked in open waiting for a reader";
    EXPECT_EQ(app->err(), "cannot open log file \"app.fifo\": it is a FIFO that no process "
                          "reads; start its reader first\n");
}

// A user's mkfifo and reader: the lines reach the reader whole, also one longer than the
// pipe holds, for which the saver waits while the reader takes it in parts.
TEST_F(FifoLog, WithAReaderTheLinesReachIt)
{
    const kit::Fd reader = openReader();
    const int pipeSize = fcntl(reader.get(), F_GETPIPE_SZ);
    ASSERT_GT(pipeSize, 0) << kit::errorText(errno);
    const std::string longText(4 * static_cast<std::size_t>(pipeSize), 'x');
    const std::unique_ptr<Process> app = start("app.fifo");
    app->write("through the pipe\nHigh\n" + longText + "\n\n");

    const std::string received = readLines(reader, 2);
    app->write("!quit\n");
    app->closeStdin();
    EXPECT_EQ(app->wait(10s), "exit 0");
    EXPECT_EQ(app->err().substr(0, 200), "");
    const std::vector<LogLine> lines = parseLog(received);
    ASSERT_EQ(lines.size(), 2U) << received.substr(0, 200);
    EXPECT_EQ(lines[0].importance, "High");
    EXPECT_EQ(lines[0].written, "through the pipe");
    EXPECT_TRUE(lines[1].written == longText) << lines[1].written.size() << " bytes";
}

// The reader went away: the write fails with EPIPE and is reported, and the retry reaches the
// next reader; nothing is lost.
TEST_F(FifoLog, AMessageWrittenWhileNoOneReadsReachesTheNextReader)
{
    std::optional<kit::Fd> reader = openReader();
    const std::unique_ptr<Process> app = start("app.fifo");
    app->write("first\nHigh\n");
    EXPECT_EQ(textsOf(readLines(*reader, 1)), std::vector<std::string>{"first"});
    reader.reset();
    app->write("second\nHigh\n");
    const std::string brokenPipe = "cannot write to log file \"app.fifo\": Broken pipe\n";
    ASSERT_TRUE(app->waitForStderr(brokenPipe, 10s)) << app->err();
    reader = openReader();
    EXPECT_EQ(textsOf(readLines(*reader, 1)), std::vector<std::string>{"second"});
    app->write("!quit\n");
    app->closeStdin();
    EXPECT_EQ(app->wait(10s), "exit 0");
    EXPECT_EQ(countOf(app->err(), brokenPipe) * brokenPipe.size(), app->err().size())
        << "only the reader's absence: " << app->err();
}

// ---- Links and files that another user planted in a shared folder (/tmp) ----

struct PlantedCase {
    std::string name;
    std::function<void(const std::string& log, const std::string& outside)> plant;
    std::string detail; // "" when the program must use the name
};

void PrintTo(const PlantedCase& param, std::ostream* out)
{
    *out << param.name;
}

const std::string otherUid = "(uid " + std::to_string(otherUser) + ")";
const std::string linkRefused = "it is a link of another user " + otherUid +
                                " in the shared folder \"shared\", where such links are not "
                                "followed; remove it or name another file";

class PlantedLog : public FileSaverApp, public ::testing::WithParamInterface<PlantedCase> {
protected:
    void SetUp() override
    {
        FileSaverApp::SetUp();
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to plant files as another user";
        }
        std::ofstream(outside).close(); // an empty file
        fs::permissions(outside, ownerOnly);
    }

    std::string shared = makeSharedFolder(dir, "shared");
    std::string log = dir.file("shared/app.log");
    std::string outside = dir.file("outside.log"); // root's own, empty
};

TEST_P(PlantedLog, IsRefusedUnlessItsOwnerIsTrusted)
{
    GetParam().plant(log, outside);
    const bool outsideExists = fs::exists(outside);
    const std::unique_ptr<Process> app = start("shared/app.log");
    app->write("x\n\n!quit\n");
    app->closeStdin();
    const std::string status = app->wait(10s); // a FIFO must not hold the start up
    if (GetParam().detail.empty()) {
        EXPECT_EQ(status, "exit 0");
        EXPECT_EQ(app->err(), "");
        EXPECT_EQ(messagesIn(outside), std::vector<std::string>{"x"});
        return;
    }
    EXPECT_EQ(status, "exit 1");
    EXPECT_EQ(app->err(), "cannot open log file \"shared/app.log\": " + GetParam().detail + "\n");
    EXPECT_EQ(fs::exists(outside), outsideExists) << "the link made its target";
    EXPECT_TRUE(!outsideExists || fs::file_size(outside) == 0) << "the link's target was written";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedLog,
    ::testing::ValuesIn(std::vector<PlantedCase>{
        {"LinkOfAnotherUser",
         [](const std::string& log, const std::string& outside) {
             fs::create_symlink(outside, log);
             giveToOtherUser(log);
         },
         linkRefused},
        {"DanglingLinkOfAnotherUser",
         [](const std::string& log, const std::string& outside) {
             fs::remove(outside);
             fs::create_symlink(outside, log);
             giveToOtherUser(log);
         },
         linkRefused},
        {"FileOfAnotherUser",
         [](const std::string& log, const std::string& /*outside*/) {
             std::ofstream{log};
             giveToOtherUser(log);
         },
         "it is a file of another user " + otherUid +
             " in the shared folder \"shared\", where such files are not opened; remove it or "
             "name another file"},
        {"FifoOfAnotherUser",
         [](const std::string& log, const std::string& /*outside*/) {
             ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
             giveToOtherUser(log);
         },
         "it is a FIFO of another user " + otherUid +
             " in the shared folder \"shared\", where such files are not opened; remove it or "
             "name another file"},
        {"OwnLinkIsFollowed",
         [](const std::string& log, const std::string& outside) {
             fs::create_symlink(outside, log);
         },
         ""},
    }),
    [](const auto& info) { return info.param.name; });

// After a rotation the saver opens the name again: a link planted there meanwhile fails
// each delivery until it is gone, and nothing reaches its target.
TEST_F(PlantedLog, LinkPlantedAfterARotationFailsDeliveryUntilRemoved)
{
    const FolderWatch watch(shared);
    const std::unique_ptr<Process> app = start("shared/app.log");
    app->write("one\n\n");
    ASSERT_TRUE(watch.waitFor([&] { return lineCount(log) == 1; }, 10s)) << app->err();
    fs::rename(log, log + ".1");
    fs::create_symlink(outside, log);
    giveToOtherUser(log);
    app->write("two\n\n");
    const std::string refused = "cannot open log file \"shared/app.log\": " + linkRefused + "\n";
    ASSERT_TRUE(app->waitForStderr(refused + refused, 20s)) << app->err();
    fs::remove(log);
    ASSERT_TRUE(watch.waitFor([&] { return fs::exists(log) && lineCount(log) == 1; }, 10s))
        << app->err();
    app->write("!quit\n");
    app->closeStdin();
    EXPECT_EQ(app->wait(10s), "exit 0");
    EXPECT_EQ(countOf(app->err(), refused) * refused.size(), app->err().size()) << app->err();
    EXPECT_EQ(messagesIn(log + ".1"), std::vector<std::string>{"one"});
    EXPECT_EQ(messagesIn(log), std::vector<std::string>{"two"});
    EXPECT_EQ(fs::file_size(outside), 0U) << "the link's target was written";
}

// ---- A full disk ----

// A small tmpfs on folder, unmounted when the object goes. It is mounted in a mount namespace
// of this process's own where possible, so that not even a test that dies leaves it behind.
class SmallDisk {
public:
    explicit SmallDisk(std::string folder) : folder(std::move(folder))
    {
        fs::create_directory(this->folder);
        if (unshare(CLONE_NEWNS) == 0) {
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        }
        mounted = mount("tmpfs", this->folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                        "size=256k,mode=0700") == 0;
        if (!mounted) {
            error = kit::errorText(errno);
        }
    }
    ~SmallDisk()
    {
        if (mounted) {
            umount2(folder.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    SmallDisk(SmallDisk&&) = delete;
    SmallDisk& operator=(SmallDisk&&) = delete;

    bool mounted = false;
    std::string error;

private:
    std::string folder;
};

// Fills the disk with the file at path, then frees about bytes of it.
void leaveFree(const std::string& path, std::size_t bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << kit::errorText(errno);
    const std::string block(4096, 'f');
    std::size_t size = 0;
    for (ssize_t count = 0; (count = write(fd, block.data(), block.size())) > 0;) {
        size += static_cast<std::size_t>(count);
    }
    const int error = errno;
    close(fd);
    ASSERT_EQ(error, ENOSPC);
    ASSERT_GT(size, bytes);
    fs::resize_file(path, size - bytes);
}

// Numbered, so that a line put together from two attempts shows.
std::string longText()
{
    std::string text;
    for (int i = 0; text.size() < std::size_t{64} * 1024; ++i) {
        text += '#' + std::to_string(i) + ' ';
    }
    return text;
}

class FullDisk : public FileSaverApp {
protected:
    void SetUp() override
    {
        FileSaverApp::SetUp();
        if (!disk.mounted) {
            GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << disk.error;
        }
    }

    // Starts the app with one line in its log, then fills the disk: a line of longText()
    // now stops part-way.
    void startWithFullDisk()
    {
        app = start("disk/app.log");
        app->write("first\n\n");
        ASSERT_TRUE(watch.waitFor([&] { return lineCount(log) == 1; }, 10s)) << app->err();
        leaveFree(filler, 8192);
    }

    SmallDisk disk{dir.file("disk")};
    std::string log = dir.file("disk/app.log");
    std::string filler = dir.file("disk/filler");
    std::string noSpace = "cannot write to log file \"disk/app.log\": No space left on device\n";
    FolderWatch watch{dir.file("disk")}; // the tmpfs, so after disk
    std::unique_ptr<Process> app;
};

// A text that needs no escape goes to the file from the message's own block, one that does as
// a line built escaped: the failed line is kept either way.
class FullDiskRetry : public FullDisk, public ::testing::WithParamInterface<bool> {
protected:
    static std::string text()
    {
        std::string text = longText();
        if (GetParam()) {
            std::replace(text.begin(), text.end(), ' ', '\t');
        }
        return text;
    }
};

// The retry writes the line whole and once, and with the time the message was first offered
// at, not that of the attempt that got through.
TEST_P(FullDiskRetry, LineRetriedOnceThereIsSpaceIsWholeAndOnce)
{
    using std::chrono::system_clock;
    ASSERT_NO_FATAL_FAILURE(startWithFullDisk());
    const system_clock::time_point offered =
        std::chrono::floor<std::chrono::milliseconds>(system_clock::now());
    app->write(text() + "\nHigh\n");
    ASSERT_TRUE(app->waitForStderr(noSpace, 10s)) << app->err();
    const system_clock::time_point firstFailureSeen = system_clock::now();
    // A second failure, so that the attempt that gets through comes at least 600 ms after it.
    ASSERT_TRUE(app->waitForStderr(noSpace, 10s, app->err().find(noSpace) + noSpace.size()))
        << app->err();
    fs::remove(filler);
    ASSERT_TRUE(watch.waitFor([&] { return lineCount(log) == 2; }, 10s)) << app->err();
    app->write("third\n\n!quit\n");
    app->closeStdin();
    EXPECT_EQ(app->wait(10s), "exit 0");
    EXPECT_EQ(messagesIn(log), (std::vector<std::string>{"first", text(), "third"}));

    const std::vector<LogLine> lines = parseLog(readFile(log));
    ASSERT_EQ(lines.size(), 3U);
    const system_clock::time_point stamped = stampTime(lines[1].stamp);
    const auto millis = [](system_clock::duration span) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
    };
    EXPECT_GE(stamped, offered) << lines[1].stamp << ", " << millis(offered - stamped)
                                << " ms before the message was offered";
    EXPECT_LE(stamped, firstFailureSeen)
        << lines[1].stamp << ", " << millis(stamped - firstFailureSeen)
        << " ms after its first failure was seen";
}

INSTANTIATE_TEST_SUITE_P(Texts, FullDiskRetry, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Escaped" : "AsIs"; });

// The stop gives up on the message: nothing of it may be left in the log.
TEST_F(FullDisk, LineNeverSavedLeavesNoPart)
{
    ASSERT_NO_FATAL_FAILURE(startWithFullDisk());
    app->write(longText() + "\nHigh\n!quit\n");
    app->closeStdin();
    EXPECT_EQ(app->wait(30s), "exit 1");
    EXPECT_NE(app->err().find(noSpace), std::string::npos) << app->err().substr(0, 500);
    EXPECT_NE(app->err().find("Not saved (High): " + longText() + "\n"), std::string::npos);
    EXPECT_EQ(messagesIn(log), std::vector<std::string>{"first"});
}

// ---- Another saver's argument, given to the file saver ----

struct OtherSaversForm {
    std::string argument;
    std::string named; // what the refusal says takes it
    bool asFile;       // the line says how to name a file of that name
};

class OtherSaversArgument : public FileSaverApp,
                            public ::testing::WithParamInterface<OtherSaversForm> {};

// The wrong libsaver.so linked: the file saver makes no file of that name and ends the start,
// naming the saver that takes the argument.
TEST_P(OtherSaversArgument, IsRefusedNamingTheSaverThatTakesIt)
{
    const OtherSaversForm& form = GetParam();
    const std::unique_ptr<Process> app = start(form.argument);
    app->closeStdin();
    EXPECT_EQ(app->wait(10s), "exit 1");
    EXPECT_NE(app->err().find("./libsaver.so is the file saver, and \"" + form.argument + "\" " +
                              form.named),
              std::string::npos)
        << app->err();
    EXPECT_EQ(app->err().find("give it as ./") != std::string::npos, form.asFile) << app->err();
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "only libsaver.so in the folder";
}

INSTANTIATE_TEST_SUITE_P(
    Forms, OtherSaversArgument,
    ::testing::Values(
        OtherSaversForm{"journal:backup", "is an argument of the journal saver", true},
        OtherSaversForm{"unix:log", "is an argument of the syslog saver", true},
        OtherSaversForm{"tcp://127.0.0.1:514", "is an argument of the syslog saver", false},
        OtherSaversForm{"tls://127.0.0.1/app.events",
                        "is an argument of the syslog saver or the nats saver", false},
        OtherSaversForm{"postgresql://app@127.0.0.1/logs", "is an argument of the postgresql saver",
                        false},
        OtherSaversForm{"host=127.0.0.1 dbname=logs", "is an argument of the postgresql saver",
                        true},
        OtherSaversForm{"ftp://127.0.0.1/x", "is a URL that no saver of app takes", false}));

TEST_F(FileSaverApp, AFileOfAnotherSaversFormIsNamedFromItsFolder)
{
    const std::unique_ptr<Process> app = start("./journal:backup");
    app->write("kept\n\n");
    app->closeStdin();
    EXPECT_EQ(app->wait(10s), "exit 0") << app->err();
    EXPECT_EQ(lineCount(dir.file("journal:backup")), 1U);
}

} // namespace
