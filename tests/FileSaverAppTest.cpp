// The default saver in the real program: the log a user reads after typing awkward texts,
// after a log rotation in the middle of a run, and after the disk filled up part-way through a
// line. Every wait for a line watches the log's folder, with a deadline.
#include "FolderWatch.h"
#include "LogText.h"
#include "Process.h"
#include "SystemIo.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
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
            error = errorText(errno);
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
    ASSERT_GE(fd, 0) << errorText(errno);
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

TEST_F(FullDisk, LineRetriedOnceThereIsSpaceIsWholeAndOnce)
{
    ASSERT_NO_FATAL_FAILURE(startWithFullDisk());
    app->write(longText() + "\nHigh\n");
    ASSERT_TRUE(app->waitForStderr(noSpace, 10s)) << app->err();
    fs::remove(filler);
    ASSERT_TRUE(watch.waitFor([&] { return lineCount(log) == 2; }, 10s)) << app->err();
    app->write("third\n\n!quit\n");
    app->closeStdin();
    EXPECT_EQ(app->wait(10s), "exit 0");
    EXPECT_EQ(messagesIn(log), (std::vector<std::string>{"first", longText(), "third"}));
}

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

} // namespace
