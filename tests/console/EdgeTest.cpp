// End-to-end runs of the program at the edges: standard streams that are closed, unreadable
// or go away, plug-ins that throw what they should not or never return, stops that come at
// awkward moments, and input that never ends.
#include "src/queue/SaveThread.h"
#include "tests/support/DialogueText.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace app; // the program's classes under test

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

class EdgeTest : public ::testing::Test {
protected:
    EdgeTest() { dir.installPlugin(pluginPath("recording")); }

    std::string recordPath() const { return dir.file("record"); }

    std::unique_ptr<Process> start(const std::vector<std::string>& args) const
    {
        return std::make_unique<Process>(appPath(), args, dir.path());
    }

    // Runs a shell script in the test's folder; the script sees the program as "$0".
    std::unique_ptr<Process> shell(const std::string& script) const
    {
        return std::make_unique<Process>(
            "/bin/sh", std::vector<std::string>{"-c", script, appPath()}, dir.path());
    }

    TempDir dir;
};

// ---- Standard streams closed at the start, or unreadable ----

struct StreamCase {
    std::string name;
    std::string script; // started with the recording plug-in and "record Low"
    std::string input;
    std::string status;
    std::string out;
    std::string err;
    std::vector<std::string> calls;
};

void PrintTo(const StreamCase& param, std::ostream* out)
{
    *out << param.name;
}

class EdgeStreams : public EdgeTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(EdgeStreams, EndAsTheStreamAllowsAndSaySo)
{
    const StreamCase& param = GetParam();
    const std::unique_ptr<Process> app = shell(param.script);
    app->write(param.input);
    app->closeStdin();
    EXPECT_EQ(app->wait(10s), param.status);
    EXPECT_EQ(app->out(), param.out);
    EXPECT_EQ(app->err(), param.err);
    EXPECT_EQ(recordOf(recordPath()), lifecycle("Low", param.calls));
}

const std::string lowPrompt = importancePrompt("Low");

INSTANTIATE_TEST_SUITE_P(
    Cases, EdgeStreams,
    ::testing::ValuesIn(std::vector<StreamCase>{
        // Closed input must not become the program's own descriptors: it is an empty input.
        {"InputClosed", "exec \"$0\" record Low <&-", "", "exit 0", messagePrompt, "", {}},
        {"OutputClosed",
         "exec \"$0\" record Low >&-",
         "a\nHigh\n",
         "exit 0",
         "",
         "",
         {"save High a"}},
        {"ErrorsClosed",
         "exec \"$0\" record Low 2>&-",
         "a #fail-once\nHigh\n",
         "exit 0",
         messagePrompt + lowPrompt + messagePrompt,
         "",
         {"fail High a #fail-once", "save High a #fail-once"}},
        {"InputIsAFolder",
         "exec \"$0\" record Low < .",
         "",
         "exit 1",
         messagePrompt,
         "cannot read standard input: Is a directory\n",
         {}},
    }),
    [](const auto& info) { return info.param.name; });

// The reader of standard output goes away: what was entered is still delivered, and the run
// says why it ended early.
TEST_F(EdgeTest, OutputReaderGoneEndsTheDialogueAndDeliversWhatCame)
{
    const std::unique_ptr<Process> app =
        shell("{ \"$0\" record Low; echo \"status $?\" >&2; } | "
              "{ head -c 10 >/dev/null; exec <&-; echo closed >&2; }");
    // The first prompt is flushed before the first read: the reader takes it and goes.
    ASSERT_TRUE(app->waitForStderr("closed\n", 10s)) << app->err();
    app->write("m1\nHigh\nm2\n\n");
    app->closeStdin();
    EXPECT_EQ(app->wait(10s), "exit 0");
    EXPECT_EQ(app->err(), "closed\ncannot write to standard output: Broken pipe\nstatus 1\n");
    EXPECT_EQ(recordOf(recordPath()), lifecycle("Low", {"save High m1", "save Low m2"}));
}

// ---- A factory that throws what the program cannot keep ----

struct FactoryCase {
    std::string name;
    std::string plugin;
    std::string err;
};

void PrintTo(const FactoryCase& param, std::ostream* out)
{
    *out << param.name;
}

class EdgeFactory : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(EdgeFactory, ReportsOneLineAndExitsWithOne)
{
    const TempDir dir;
    dir.installPlugin(pluginPath(GetParam().plugin));
    Process app(appPath(), {"log", "Low"}, dir.path());
    app.write("a\nHigh\n");
    app.closeStdin();
    EXPECT_EQ(app.wait(10s), "exit 1");
    EXPECT_EQ(app.out(), "");
    EXPECT_EQ(app.err(), GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EdgeFactory,
    ::testing::ValuesIn(std::vector<FactoryCase>{
        {"ItsOwnExceptionClass", "own_class_factory", "cannot reach \"log\": own refusal\n"},
        {"AnInt", "int_factory",
         "BuildSaver in ./libsaver.so failed with an exception that is not a std::exception\n"},
    }),
    [](const auto& info) { return info.param.name; });

// ---- Stops ----

// Polls the record until it holds a line of the given kind; false once the limit has passed.
bool recordHas(const std::string& path, const std::string& kind, milliseconds limit)
{
    const auto deadline = Process::Clock::now() + limit;
    for (;;) {
        for (const Event& event : readRecord(path)) {
            if (event.kind == kind) {
                return true;
            }
        }
        if (Process::Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// The value of a "Name:" line of /proc/<pid>/status, "" when there is none.
std::string statusField(pid_t pid, const std::string& name)
{
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            return line.substr(name.size() + 1);
        }
    }
    return "";
}

// Polls until the condition holds; false once the limit has passed.
bool eventually(const std::function<bool()>& condition, milliseconds limit)
{
    const auto deadline = Process::Clock::now() + limit;
    while (!condition()) {
        if (Process::Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Sends a signal and returns once the kernel has handed it to the process (it is no longer
// pending), so that a signal sent next comes second.
bool signalAndWait(pid_t pid, int number)
{
    kill(pid, number);
    const unsigned long long bit = 1ULL << (number - 1);
    return eventually(
        [&] { return (std::stoull(statusField(pid, "ShdPnd"), nullptr, 16) & bit) == 0; }, 5s);
}

// Whether the main thread of pid sits in the given system call.
bool inSystemCall(pid_t pid, long number)
{
    std::istringstream syscall(readFile("/proc/" + std::to_string(pid) + "/syscall"));
    std::string first;
    syscall >> first;
    return first == std::to_string(number);
}

// ThreadSanitizer sleeps a second at exit while other threads live (its atexit_sleep_ms).
#if defined(__SANITIZE_THREAD__)
const milliseconds exitAllowance = 1s;
#else
const milliseconds exitAllowance = 0s;
#endif

struct StuckCase {
    std::string name;
    std::vector<int> signals; // the first one and those after it
    std::string status;
    bool dialogueInLock; // input arrives after the block, so the dialogue waits on the queue
    std::string err;
    std::string stuck = "stuck #block"; // the message whose Save never returns
    // The line of the stuck message's first attempt, which threw MaybeSaved; empty: none.
    std::string maybeLine = {};
};

void PrintTo(const StuckCase& param, std::ostream* out)
{
    *out << param.name;
}

class EdgeStuckSaver : public EdgeTest, public ::testing::WithParamInterface<StuckCase> {};

// A saver whose Save never returns holds the queue for good: the second stop signal still
// ends the process, soon, with the first signal's status, and says what was lost; a third
// one ends it at once.
TEST_P(EdgeStuckSaver, LaterStopsEndTheProcessAnyway)
{
    const StuckCase& param = GetParam();
    const std::unique_ptr<Process> app = start({"record", "Low"});
    app->write("one\nHigh\n" + param.stuck + "\n\nbehind\n\n");
    ASSERT_TRUE(recordHas(recordPath(), "block", 10s)) << app->err();
    if (param.dialogueInLock) {
        app->write("late\n\n");
        // Waiting for the queue's lock, it sleeps on the mutex; otherwise it polls input.
        ASSERT_TRUE(eventually([&] { return inSystemCall(app->id(), SYS_futex); }, 10s));
    }

    for (std::size_t i = 0; i + 1 < param.signals.size(); ++i) {
        ASSERT_TRUE(signalAndWait(app->id(), param.signals[i]));
    }
    app->signal(param.signals.back());
    const auto last = Process::Clock::now();
    EXPECT_EQ(app->wait(10s), param.status);
    if (param.signals.size() == 2) {
        // The escape leaves time for an orderly end first, and not much more.
        EXPECT_GE(since(last), 1s);
        EXPECT_LT(since(last), 5s);
    } else {
        EXPECT_LT(since(last), 1s + exitAllowance);
    }
    EXPECT_EQ(app->err(), param.maybeLine + param.err);
    // Nothing after the block: the saver is neither deleted nor unloaded under a running Save.
    std::vector<std::string> calls{"build Low", "save High one"};
    if (!param.maybeLine.empty()) {
        calls.push_back("fail Low " + param.stuck);
    }
    calls.push_back("block Low " + param.stuck);
    EXPECT_EQ(recordOf(recordPath()), calls);
}

// The message in delivery may have left before the saver got stuck.
const std::string twoLost =
    "The saver did not return: the message in delivery may have been stored, 1 other was not "
    "saved.\n";
const std::string maybeStuck = "ghost\x1b[31m #maybe-then-block";

INSTANTIATE_TEST_SUITE_P(
    Cases, EdgeStuckSaver,
    ::testing::ValuesIn(std::vector<StuckCase>{
        {"InterruptTwice", {SIGINT, SIGINT}, "exit 130", false, twoLost},
        {"TerminateThenInterrupt", {SIGTERM, SIGINT}, "exit 143", false, twoLost},
        {"HangUpThenTerminate", {SIGHUP, SIGTERM}, "exit 129", false, twoLost},
        {"InterruptThrice",
         {SIGINT, SIGINT, SIGINT},
         "exit 130",
         false,
         "Stopped at once: the message in delivery may have been stored, 1 other was not "
         "saved.\n"},
        // The message in hand counts too, though it never got into the queue.
        {"DialogueWaitingOnTheQueue",
         {SIGINT, SIGINT},
         "exit 130",
         true,
         "The saver did not return: the message in delivery may have been stored, 2 others were "
         "not saved.\n"},
        // The escape's timer is the program's own: a plug-in's SIGALRM handler cannot take it.
        {"SaverWithItsOwnAlarmHandler",
         {SIGINT, SIGINT},
         "exit 130",
         false,
         twoLost,
         "stuck #alarm-block"},
        // An earlier attempt's MaybeSaved named the identifier to look for, escaped as the
        // line is written by a signal handler, whatever standard error is.
        {"StuckAfterAnAnswerWasLost",
         {SIGINT, SIGINT},
         "exit 130",
         false,
         "The saver did not return: the message in delivery may have been stored (id "
         "id-ghost\\x1b[31m), 1 other was not saved.\n",
         maybeStuck,
         "no answer for: " + maybeStuck + "\n"},
    }),
    [](const auto& info) { return info.param.name; });

// A saver whose destructor never returns: the queue is done, and the escape still ends it.
TEST_F(EdgeTest, SecondStopEndsASaverStuckInItsTeardown)
{
    const std::unique_ptr<Process> app = start({"record", "Low"});
    app->write("last #block-teardown\n\n!quit\n");
    ASSERT_TRUE(recordHas(recordPath(), "destroy", 10s)) << app->err();
    ASSERT_TRUE(signalAndWait(app->id(), SIGTERM));
    app->signal(SIGINT);
    const auto last = Process::Clock::now();
    EXPECT_EQ(app->wait(10s), "exit 143");
    EXPECT_GE(since(last), 1s);
    EXPECT_LT(since(last), 5s);
    EXPECT_EQ(app->err(), "The saver did not return: no message was pending, nothing was lost.\n");
    EXPECT_EQ(recordOf(recordPath()),
              (std::vector<std::string>{"build Low", "save Low last #block-teardown", "destroy"}));
}

// A stop while the program waits for the rest of a line must not queue the part.
TEST_F(EdgeTest, StopWhileWaitingForTheRestOfALineQueuesNoPart)
{
    const std::unique_ptr<Process> app = start({"record", "Middle"});
    app->write("m0\nHigh\npart");
    // The program flushes this prompt just before it waits for more input.
    const std::string dialogue = messagePrompt + importancePrompt("Middle") + messagePrompt;
    ASSERT_TRUE(app->waitForStdout(dialogue, 10s)) << app->out();
    app->signal(SIGINT);
    EXPECT_EQ(app->wait(10s), "exit 130");
    EXPECT_EQ(app->out(), dialogue);
    EXPECT_EQ(app->err(), "");
    EXPECT_EQ(recordOf(recordPath()), lifecycle("Middle", {"save High m0"}));
}

// A stop while the saver's factory still blocks ends as later stops do, not as a failed
// start. The recording saver's factory blocks opening its record when that is a FIFO with no
// reader (the default saver no longer waits there), and fails once the stop interrupts it.
TEST_F(EdgeTest, StopDuringStartUpEndsAsAStop)
{
    const TempDir folder;
    folder.installPlugin(pluginPath("recording"));
    ASSERT_EQ(mkfifo(folder.file("fifo").c_str(), 0600), 0);
    Process app(appPath(), {"fifo", "Low"}, folder.path());
    ASSERT_TRUE(eventually([&] { return inSystemCall(app.id(), SYS_openat); }, 10s));
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(10s), "exit 143");
    EXPECT_EQ(app.out(), "");
    EXPECT_EQ(app.err(), "");
}

// Past a file size limit the write fails and the saver says so; the kernel's SIGXFSZ no
// longer kills the program with everything queued.
TEST_F(EdgeTest, FileSizeLimitIsAFailedWriteNotTheEnd)
{
    const TempDir folder;
    folder.installPlugin(defaultSaverPath());
    const std::string message(600, 'x'); // more than the limit of one 512-byte block
    Process app("/bin/sh", {"-c", "ulimit -f 1; exec \"$0\" log.txt Low", appPath()},
                folder.path());
    app.write(message + "\nHigh\n!quit\n");
    app.closeStdin();
    EXPECT_EQ(app.wait(20s), "exit 1");
    const std::string refusal = "cannot write to log file \"log.txt\": File too large\n";
    EXPECT_EQ(app.err().compare(0, refusal.size(), refusal), 0) << app.err();
    const std::string notSaved = "Not saved (High): " + message + "\n";
    ASSERT_GE(app.err().size(), notSaved.size());
    EXPECT_EQ(app.err().substr(app.err().size() - notSaved.size()), notSaved);
}

// ---- The worker's lines and signals ----

// The worker's error lines never touch standard output. The head message fails for good while
// many messages queue up behind it, the program is pinned to one CPU so that the worker
// preempts the dialogue mid-prompt, and the reader of standard output lets it fill up until
// the first error line is out, so that the dialogue waits inside a write of prompts just
// when the worker writes that line. Standard output must be the prompts, byte for byte.
TEST_F(EdgeTest, WorkerLinesLeaveStandardOutputAlone)
{
#ifdef APP_SANITIZED
    const std::size_t behind = 20'000;
#else
    const std::size_t behind = 200'000;
#endif
    std::string input = "head #fail-always\n\n";
    for (std::size_t i = 0; i < behind; ++i) {
        input += "m" + std::to_string(i) + "\n\n";
    }
    {
        std::ofstream file(dir.file("input"));
        file << input;
    }
    // The reader starts once the first error line is out, or after 20 s in any case.
    const std::unique_ptr<Process> app = shell(
        "taskset -c 0 \"$0\" record Low <input 2>err | "
        "{ i=0; until grep -q refused err || [ $i -ge 2000 ]; do sleep 0.01; i=$((i + 1)); done; "
        "cat >out; }; echo \"reader waited $i\"");
    app->closeStdin();
    EXPECT_EQ(app->wait(120s), "exit 0");
    EXPECT_LT(app->out().find("reader waited "), std::string::npos);
    EXPECT_EQ(app->out().find("reader waited 2000"), std::string::npos)
        << "the error line waited for standard output";
    const std::string prompts = messagePrompt + lowPrompt;
    const std::string out = readFile(dir.file("out"));
    EXPECT_EQ(out.size(), (behind + 1) * prompts.size() + messagePrompt.size());
    EXPECT_TRUE(out == repeat(prompts, behind + 1) + messagePrompt)
        << "standard output is not the prompts alone";
    const std::string err = readFile(dir.file("err"));
    EXPECT_EQ(err.compare(0, 27, "refused: head #fail-always\n"), 0) << err.substr(0, 200);
    EXPECT_EQ(countOf(err, "Not saved (Low): m"), behind);
}

// The worker blocks only the signals the program handles: a crash signal reaches the handler
// of a plug-in (or a sanitizer) on the thread that raised it.
TEST_F(EdgeTest, CrashSignalsInSaveReachThePluginsHandlers)
{
    const std::unique_ptr<Process> app = start({"record", "Low"});
    app->write("own #crash-signals\n\n!quit\n");
    app->closeStdin();
    EXPECT_EQ(app->wait(20s), "exit 0");
    EXPECT_EQ(app->err(), "");
    EXPECT_EQ(recordOf(recordPath()), lifecycle("Low", {"save Low own #crash-signals"}));
}

// ---- An endless producer ----

// Resident memory of pid in KiB, -1 once it is gone.
long residentKiB(pid_t pid)
{
    const std::string field = statusField(pid, "VmRSS");
    return field.empty() ? -1 : std::stol(field);
}

bool isTheApp(pid_t pid)
{
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return !error && exe == std::filesystem::path(appPath());
}

// A grandchild the shell started: killed if still there when the test ends, however it ends.
class KilledAtEnd {
public:
    explicit KilledAtEnd(pid_t pid) : pid(pid) {}
    KilledAtEnd(const KilledAtEnd&) = delete;
    KilledAtEnd& operator=(const KilledAtEnd&) = delete;
    KilledAtEnd(KilledAtEnd&&) = delete;
    KilledAtEnd& operator=(KilledAtEnd&&) = delete;
    ~KilledAtEnd()
    {
        if (isTheApp(pid)) {
            kill(pid, SIGKILL);
        }
    }

private:
    pid_t pid;
};

// The queue's budget holds the producer up instead of growing until the kernel kills the
// program. Under the sanitizers a full budget costs gigabytes: plain build only.
TEST_F(EdgeTest, EndlessProducerIsHeldUpAndMemoryStaysFlat)
{
#ifdef APP_SANITIZED
    GTEST_SKIP() << "a full budget under a sanitizer costs gigabytes";
#endif
    const long budgetKiB = static_cast<long>(SaveThread::defaultByteBudget / 1024);
    const long ceilingKiB = budgetKiB + 64L * 1024; // the budget, the program and some slack
    const std::unique_ptr<Process> app =
        shell("line=$(printf '%04000d' 0); yes \"$line\" | \"$0\" record Low >/dev/null 2>&1 & "
              "echo \"pid $!\"; wait $!; echo \"status $?\"");
    ASSERT_TRUE(app->waitForStdout("\n", 10s)) << app->out();
    const auto pid = static_cast<pid_t>(std::stol(app->out().substr(4)));
    ASSERT_TRUE(eventually([&] { return isTheApp(pid); }, 10s));
    const KilledAtEnd guard(pid);

    // Fill the budget, then watch for a while: it must not grow past it.
    long peak = 0;
    const auto watch = [&](milliseconds span) {
        const auto until = Process::Clock::now() + span;
        while (Process::Clock::now() < until && peak <= ceilingKiB) {
            peak = std::max(peak, residentKiB(pid));
            std::this_thread::sleep_for(10ms);
        }
    };
    ASSERT_TRUE(eventually(
        [&] {
            peak = std::max(peak, residentKiB(pid));
            return peak >= budgetKiB * 9 / 10;
        },
        60s))
        << "resident " << peak << " KiB";
    watch(500ms); // the rest of the budget
    const long settled = peak;
    watch(1s);
    EXPECT_LE(peak, ceilingKiB) << "the queue kept growing";
    EXPECT_LT(peak - settled, 16 * 1024) << "grew from " << settled << " KiB";

    // A stop still ends the wait for room; the second one gives up on the rest.
    ASSERT_TRUE(signalAndWait(pid, SIGINT));
    kill(pid, SIGINT);
    EXPECT_EQ(app->wait(30s), "exit 0");
    EXPECT_NE(app->out().find("status 130"), std::string::npos) << app->out();
}

} // namespace
