// End-to-end: the built program runs as a child process in a folder of its own, with a
// test plug-in as its libsaver.so, and everything it writes, its exit status and every call
// the plug-in saw are compared byte for byte.
#include "kit/SystemIo.h"
#include "tests/support/DialogueText.h"
#include "tests/support/LogText.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::StartsWith;

struct Finished {
    std::string out;
    std::string err;
    std::string status;
    milliseconds elapsed{};
};

class AppTest : public ::testing::Test {
protected:
    std::string recordPath() const { return dir.file("record"); }

    std::unique_ptr<Process> start(const std::vector<std::string>& args) const
    {
        return std::make_unique<Process>(appPath(), args, dir.path());
    }

    // Feeds all of input, closes stdin and waits for the end.
    Finished run(const std::vector<std::string>& args, const std::string& input,
                 milliseconds limit = 10s) const
    {
        const auto begin = Process::Clock::now();
        const std::unique_ptr<Process> app = start(args);
        app->write(input);
        app->closeStdin();
        Finished finished;
        finished.status = app->wait(limit);
        finished.elapsed = since(begin);
        finished.out = app->out();
        finished.err = app->err();
        return finished;
    }

    TempDir dir;
};

// ---- How main puts the parts together: the command line, loading, the dialogue ----

struct RunCase {
    std::string name;
    std::string plugin; // the test plug-in that is ./libsaver.so; "" for none
    std::vector<std::string> args;
    std::string input;
    std::string status;
    std::string out;
    std::string err;  // all of standard error, after the loader's message if loaderError
    bool loaderError; // standard error starts with what the dynamic loader says
    std::vector<std::string> record; // the recording plug-in's record; {} when none is made
};

void PrintTo(const RunCase& param, std::ostream* out)
{
    *out << param.name; // the case's name, not its bytes
}

class AppRun : public AppTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(AppRun, EndsAsTheCaseSays)
{
    const RunCase& param = GetParam();
    if (param.plugin.empty()) {
        // Only the working directory counts, not the program's own folder.
        ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(appPath()).parent_path() /
                                            "libsaver.so"));
    } else {
        dir.installPlugin(pluginPath(param.plugin));
    }
    const std::string loaderSays = param.loaderError ? loaderMessage(dir.path()) : "";
    ASSERT_EQ(param.loaderError, !loaderSays.empty()) << "the loader finds nothing wrong";

    const Finished finished = run(param.args, param.input);
    EXPECT_EQ(finished.status, param.status);
    EXPECT_EQ(finished.out, param.out);
    if (param.plugin.empty()) {
        // After the loader's line: where the program looked, then how to pick a saver.
        const std::string looked =
            "app: no saver plug-in: app looks for it in the working folder only, as " +
            std::filesystem::canonical(dir.path()).string() + "/libsaver.so\napp: pick a saver";
        EXPECT_THAT(finished.err, AllOf(StartsWith(loaderSays + param.err + looked),
                                        EndsWith(" (see man app)\n")));
    } else {
        EXPECT_EQ(finished.err, loaderSays + param.err);
    }
    EXPECT_EQ(recordOf(recordPath()), param.record);
}

const std::string middlePrompt = importancePrompt("Middle");
const std::string dialogue = "a\nHigh\n!quit\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, AppRun,
    ::testing::ValuesIn(std::vector<RunCase>{
        // A rejected command line loads nothing: the recording factory would make the record.
        {"NoArgument", "recording", {}, dialogue, "exit 0", "", usage, false, {}},
        {"OneArgument", "recording", {"record"}, dialogue, "exit 0", "", usage, false, {}},
        {"InvalidBaseImportance",
         "recording",
         {"record", "low"},
         dialogue,
         "exit 0",
         "",
         invalidImportance,
         false,
         {}},
        {"NoPluginInTheWorkingDirectory",
         "",
         {"record", "Middle"},
         dialogue,
         "exit 1",
         "",
         "\n",
         true,
         {}},
        // A link to a saver that was never built: the hint names the link's target.
        {"PluginLinkToNothing",
         "never_built",
         {"record", "Middle"},
         dialogue,
         "exit 1",
         "",
         "\napp: ./libsaver.so is a link to " + pluginPath("never_built") +
             ", a file that does not exist\n",
         true,
         {}},
        {"FactoryFails",
         "throwing_factory",
         {"record", "Middle"},
         dialogue,
         "exit 1",
         "",
         "cannot open log file \"record\": test refusal\n",
         false,
         {}},
        // The log file name and base importance reach the factory and the dialogue; the
        // arguments after them are ignored.
        {"Dialogue",
         "recording",
         {"record", "High", "extra", "more"},
         "first\nLow\nsecond\n\n!quit\n",
         "exit 0",
         messagePrompt + importancePrompt("High") + messagePrompt + importancePrompt("High") +
             messagePrompt,
         "",
         false,
         lifecycle("High", {"save Low first", "save High second"})},
        // The worker's errors go to standard error, plainly when it is not a terminal.
        {"SaverErrorsOnStandardError",
         "recording",
         {"record", "Middle"},
         "a\n\nb #fail-once\nHigh\nc\n\n!quit\n",
         "exit 0",
         repeat(messagePrompt + middlePrompt, 3) + messagePrompt,
         "refused: b #fail-once\n",
         false,
         lifecycle("Middle", {"save Middle a", "fail High b #fail-once", "save High b #fail-once",
                              "save Middle c"})},
        // The end of input is a quit: everything entered is delivered, and the run succeeds.
        {"EndOfInput",
         "recording",
         {"record", "Low"},
         "a\nHigh\nb\n",
         "exit 0",
         messagePrompt + importancePrompt("Low") + messagePrompt + importancePrompt("Low"),
         "",
         false,
         lifecycle("Low", {"save High a", "save Low b"})},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(AppTest, LongLineIsHandedOverWhole)
{
    std::string line(std::size_t{1} << 20, ' ');
    for (std::size_t i = 0; i < line.size(); ++i) {
        line[i] = static_cast<char>('a' + i % 26);
    }
    dir.installPlugin(pluginPath("recording"));
    const Finished finished = run({"record", "Low"}, line + "\nHigh\n!quit\n");
    EXPECT_EQ(finished.status, "exit 0");
    EXPECT_EQ(finished.out, messagePrompt + importancePrompt("Low") + messagePrompt);
    EXPECT_EQ(finished.err, "");
    const std::vector<Event> events = readRecord(recordPath());
    ASSERT_EQ(textsOf(events, "save").size(), 1U);
    EXPECT_TRUE(textsOf(events, "save")[0] == line) << "the line reached the saver changed";
}

// Everything still queued at the quit word is delivered before the program ends, one
// message per tick of the worker.
TEST_F(AppTest, QuitWaitsForThePendingMessages)
{
    const std::size_t count = 8;
    std::string input;
    std::vector<std::string> calls;
    for (std::size_t i = 0; i < count; ++i) {
        input += "message " + std::to_string(i) + "\nHigh\n";
        calls.push_back("save High message " + std::to_string(i));
    }
    dir.installPlugin(pluginPath("recording"));
    const Finished finished = run({"record", "Low"}, input + "!quit\n");
    EXPECT_EQ(finished.status, "exit 0");
    EXPECT_EQ(finished.out, repeat(messagePrompt + importancePrompt("Low"), count) + messagePrompt);
    EXPECT_EQ(finished.err, "");
    EXPECT_EQ(recordOf(recordPath()), lifecycle("Low", calls));

    // The worker's ticks are 100 ms apart; a late wake-up brings the next delivery no closer
    // than half of that (45 ms allows for the time between the worker's clock and the saver's).
    const std::vector<Event> events = readRecord(recordPath());
    for (std::size_t i = 2; i + 2 < events.size(); ++i) {
        EXPECT_GE(events[i].ns - events[i - 1].ns, 45'000'000LL) << "delivery " << i;
    }
}

// ---- The default saver ----

// Whether text is a local "YYYY-MM-DD HH:MM:SS.mmm" within a second of [from, to].
bool isTimeStampWithin(const std::string& text, std::time_t from, std::time_t to)
{
    if (!isTimeStamp(text)) {
        return false;
    }
    const std::time_t seconds = std::chrono::system_clock::to_time_t(stampTime(text));
    return seconds >= from - 1 && seconds <= to + 1;
}

TEST_F(AppTest, DefaultSaverAppendsOneLinePerMessage)
{
    dir.installPlugin(defaultSaverPath());
    std::ofstream(dir.file("log.txt")) << "earlier line\n";
    const std::time_t before = std::time(nullptr);
    const Finished finished = run({"log.txt", "Low"}, "one\nHigh\ntwo\tparts \n\n!quit\n");
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(finished.status, "exit 0");
    EXPECT_EQ(finished.out, messagePrompt + importancePrompt("Low") + messagePrompt +
                                importancePrompt("Low") + messagePrompt);
    EXPECT_EQ(finished.err, "");

    std::istringstream log(readFile(dir.file("log.txt")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
        lines.push_back(line);
    }
    const std::size_t stamp = std::string("0000-00-00 00:00:00.000").size();
    ASSERT_EQ(lines.size(), 3U) << readFile(dir.file("log.txt"));
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_TRUE(isTimeStampWithin(lines[1].substr(0, stamp), before, after)) << lines[1];
    EXPECT_EQ(lines[1].substr(stamp), " High one");
    EXPECT_TRUE(isTimeStampWithin(lines[2].substr(0, stamp), before, after)) << lines[2];
    EXPECT_EQ(lines[2].substr(stamp), " Low two\\x09parts "); // the tab escaped
}

TEST_F(AppTest, DefaultSaverThatCannotOpenItsFileStopsTheStart)
{
    dir.installPlugin(defaultSaverPath());
    const Finished finished = run({"no/such/folder/log.txt", "Low"}, "a\n\n!quit\n");
    EXPECT_EQ(finished.status, "exit 1");
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(countOf(finished.err, "\n"), 1U) << finished.err;
    EXPECT_NE(finished.err.find("no/such/folder/log.txt"), std::string::npos) << finished.err;
}

// ---- Start-up errors at a terminal ----

// Runs the program in folder with its three standard streams on a new pseudo-terminal and
// TERM as given (nullptr: none); returns all it wrote there, once it has ended, and its
// status in status.
std::string runAtTerminal(const std::string& folder, const std::vector<std::string>& args,
                          const char* term, std::string& status)
{
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << kit::errorText(errno);
        return "";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        posix_spawn_file_actions_adddup2(&actions, slave, fd);
    }
    posix_spawn_file_actions_addclose(&actions, master);
    posix_spawn_file_actions_addclose(&actions, slave);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<std::string> words = {appPath()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string(*entry).rfind("TERM=", 0) != 0) {
            environment.emplace_back(*entry);
        }
    }
    if (term != nullptr) {
        environment.push_back(std::string("TERM=") + term);
    }
    const auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> result;
        result.reserve(texts.size() + 1);
        for (std::string& text : texts) {
            result.push_back(text.data());
        }
        result.push_back(nullptr);
        return result;
    };
    std::vector<char*> argv = pointers(words);
    std::vector<char*> envp = pointers(environment);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, appPath().c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(slave);
    std::string shown;
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn: " << kit::errorText(spawned);
        close(master);
        return shown;
    }
    // Once the program has ended and its side of the terminal is closed, reading gives EIO.
    const auto deadline = Process::Clock::now() + 10s;
    while (Process::Clock::now() < deadline) {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) {
            continue;
        }
        std::array<char, 4096> buffer{};
        const ssize_t count = read(master, buffer.data(), buffer.size());
        if (count <= 0) {
            break;
        }
        shown.append(buffer.data(), static_cast<std::size_t>(count));
    }
    close(master);
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
        status = "exit " + std::to_string(WEXITSTATUS(wstatus));
    }
    return shown;
}

struct TermCase {
    const char* name;
    const char* term; // nullptr: TERM unset
};

void PrintTo(const TermCase& param, std::ostream* out)
{
    *out << param.name;
}

class AppStartUpErrorAtATerminal : public ::testing::TestWithParam<TermCase> {};

// A start-up error quotes the log file name, outside text: at a terminal its control
// characters are shown escaped, whatever the terminal's type, so that the name can neither
// retitle the terminal nor colour it.
TEST_P(AppStartUpErrorAtATerminal, ShowsControlCharactersEscaped)
{
    const TempDir dir;
    dir.installPlugin(pluginPath("throwing_factory"));
    const std::string name = "/x/\033]0;owned\a\033[31m";
    std::string status;
    const std::string shown = runAtTerminal(dir.path(), {name, "Low"}, GetParam().term, status);
    EXPECT_EQ(status, "exit 1");
    // The terminal turns the line's end into a carriage return and a line feed.
    EXPECT_NE(shown.find("cannot open log file \"/x/\\x1b]0;owned\\x07\\x1b[31m\": test "
                         "refusal\r\n"),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("\033]0;owned"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\a'), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\033[31m"), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(Cases, AppStartUpErrorAtATerminal,
                         ::testing::ValuesIn(std::vector<TermCase>{
                             {"Vt100", "xterm-256color"},
                             {"Dumb", "dumb"},
                             {"NoTerm", nullptr},
                         }),
                         [](const auto& info) { return info.param.name; });

// ---- A saver that never succeeds: the stop gives up instead of hanging ----

const std::string stuckMessage = "stuck #fail-always";
const std::string stuckRefusal = "refused: " + stuckMessage + "\n";
const std::string notSaved = "Not saved (High): " + stuckMessage + "\nNot saved (Middle): behind\n";

TEST_F(AppTest, StopGivesUpOnASaverThatAlwaysFails)
{
    dir.installPlugin(pluginPath("recording"));
    const Finished finished =
        run({"record", "Middle"}, stuckMessage + "\nHigh\nbehind\n\n!quit\n", 20s);
    EXPECT_EQ(finished.status, "exit 1");
    EXPECT_EQ(finished.out,
              messagePrompt + middlePrompt + messagePrompt + middlePrompt + messagePrompt);

    // Five attempts at the stop: five 100 ms polls and four 500 ms pauses at the least.
    EXPECT_GE(finished.elapsed, 2500ms);
    EXPECT_LT(finished.elapsed, 10s);
    const std::size_t attempts = countOf(finished.err, stuckRefusal);
    EXPECT_GE(attempts, 5U);
    EXPECT_EQ(finished.err, repeat(stuckRefusal, attempts) + notSaved);

    // The message behind the failing one is never offered ahead of it.
    std::vector<std::string> calls(attempts, "fail High " + stuckMessage);
    EXPECT_EQ(recordOf(recordPath()), lifecycle("Middle", calls));
}

// A saver whose answer was lost (ISaver::MaybeSaved) may have stored the message: the line at
// the stop says so and names the identifier a reader may look for, unlike one that surely was
// not saved; the run still failed. A later attempt's plain failure does not undo it.
struct MaybeCase {
    std::string name;
    std::string message;
    std::string firstFailure; // the line of its first attempt
    std::string laterFailure; // of every later one
    std::string givenUp;      // the line at the stop
};

void PrintTo(const MaybeCase& param, std::ostream* out)
{
    *out << param.name;
}

class AppMaybeSaved : public AppTest, public ::testing::WithParamInterface<MaybeCase> {};

TEST_P(AppMaybeSaved, StopSaysWhatMayHaveBeenStored)
{
    const MaybeCase& param = GetParam();
    dir.installPlugin(pluginPath("recording"));
    const Finished finished =
        run({"record", "Middle"}, param.message + "\nHigh\nbehind\n\n!quit\n", 20s);
    EXPECT_EQ(finished.status, "exit 1");
    const std::size_t later = countOf(finished.err, param.laterFailure);
    // Five attempts at the stop, the first one perhaps earlier.
    EXPECT_GE(later, param.firstFailure == param.laterFailure ? 5U : 4U);
    const std::string first = param.firstFailure == param.laterFailure ? "" : param.firstFailure;
    EXPECT_EQ(finished.err, first + repeat(param.laterFailure, later) + param.givenUp +
                                "Not saved (Middle): behind\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppMaybeSaved,
    ::testing::ValuesIn(std::vector<MaybeCase>{
        {"EveryAnswerLost", "ghost #maybe-always", "no answer for: ghost #maybe-always\n",
         "no answer for: ghost #maybe-always\n",
         "Maybe saved (High, id id-ghost): ghost #maybe-always\n"},
        {"RefusedAfterAnAnswerWasLost", "ghost #maybe-then-fail",
         "no answer for: ghost #maybe-then-fail\n", "refused: ghost #maybe-then-fail\n",
         "Maybe saved (High, id id-ghost): ghost #maybe-then-fail\n"},
        {"NoIdentifierNamed", "ghost #maybe-no-id", "no answer for: ghost #maybe-no-id\n",
         "no answer for: ghost #maybe-no-id\n", "Maybe saved (High): ghost #maybe-no-id\n"},
    }),
    [](const auto& info) { return info.param.name; });

// A saver's own news (BuildSaverWithNews) shows when its thread tells it, with no message
// typed after it, byte for byte through a pipe, and its last word from its teardown as well.
TEST_F(AppTest, SaversNewsShowsWhenToldAndAtItsEnd)
{
    dir.installPlugin(pluginPath("news"));
    const std::unique_ptr<Process> app = start({"news", "Middle"});
    app->write("hello #tell\n\n");
    const std::string told = "told: hello #tell\033[31m\n";
    const auto typed = Process::Clock::now();
    ASSERT_TRUE(app->waitForStderr(told, 5s)) << app->err();
    EXPECT_LT(since(typed), 2s);
    app->write("!quit\n");
    EXPECT_EQ(app->wait(10s), "exit 0");
    EXPECT_EQ(app->err(), told + "last word\n");
}

// ---- Stop signals ----

struct SignalCase {
    std::string name;
    int number;
    std::string status;
};

void PrintTo(const SignalCase& param, std::ostream* out)
{
    *out << param.name; // the case's name, not its bytes
}

class AppStopSignal : public AppTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(AppStopSignal, DeliversEverythingQueuedThenExits)
{
    dir.installPlugin(pluginPath("recording"));
    const std::unique_ptr<Process> app = start({"record", "Middle"});
    app->write("one\nHigh\ntwo\n\nthree\nLow\n");
    const std::string dialogue = repeat(messagePrompt + middlePrompt, 3) + messagePrompt;
    ASSERT_TRUE(app->waitForStdout(dialogue, 10s)) << app->out();

    // Input stays open: only the signal can end this run.
    app->signal(GetParam().number);
    EXPECT_EQ(app->wait(10s), GetParam().status);
    EXPECT_EQ(app->out(), dialogue);
    EXPECT_EQ(app->err(), "");
    EXPECT_EQ(recordOf(recordPath()),
              lifecycle("Middle", {"save High one", "save Middle two", "save Low three"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, AppStopSignal,
                         ::testing::ValuesIn(std::vector<SignalCase>{
                             {"Interrupt", SIGINT, "exit 130"},
                             {"Terminate", SIGTERM, "exit 143"},
                             {"HangUp", SIGHUP, "exit 129"},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST_F(AppTest, SecondInterruptGivesUpTheDrain)
{
    dir.installPlugin(pluginPath("recording"));
    const std::unique_ptr<Process> app = start({"record", "Middle"});
    app->write(stuckMessage + "\nHigh\nbehind\n\n");
    const std::string dialogue =
        messagePrompt + middlePrompt + messagePrompt + middlePrompt + messagePrompt;
    ASSERT_TRUE(app->waitForStdout(dialogue, 10s)) << app->out();

    app->signal(SIGINT);
    // A failure after the first signal shows the drain is under way; left alone it would
    // need four more attempts, 2.4 s at the least.
    ASSERT_TRUE(app->waitForStderr(stuckRefusal, 10s, app->err().size())) << app->err();
    app->signal(SIGINT);
    const auto second = Process::Clock::now();
    EXPECT_EQ(app->wait(10s), "exit 130");
    EXPECT_LT(since(second), 2s);

    EXPECT_EQ(app->out(), dialogue);
    const std::size_t attempts = countOf(app->err(), stuckRefusal);
    EXPECT_EQ(app->err(), repeat(stuckRefusal, attempts) + notSaved);
    std::vector<std::string> calls(attempts, "fail High " + stuckMessage);
    EXPECT_EQ(recordOf(recordPath()), lifecycle("Middle", calls));
}

// The run after a stop signal that came while input was still arriving: it ends with 130,
// and what reached the saver is the entered messages in order, each one whole, up to the
// last one whose importance prompt was shown.
void expectStoppedCleanly(Process& app, const std::string& recordFile,
                          const std::vector<std::string>& entered)
{
    ASSERT_EQ(app.wait(5s), "exit 130");
    EXPECT_EQ(app.err(), "");
    const std::string full = repeat(messagePrompt + middlePrompt, entered.size()) + messagePrompt;
    EXPECT_EQ(app.out(), full.substr(0, app.out().size()));

    const std::vector<Event> events = readRecord(recordFile);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, "unload");
    const std::vector<std::string> saved = textsOf(events, "save");
    EXPECT_EQ(saved.size(), countOf(app.out(), middlePrompt));
    for (std::size_t i = 0; i < saved.size() && i < entered.size(); ++i) {
        EXPECT_TRUE(saved[i] == entered[i])
            << "message " << i << " of " << entered[i].size() << " bytes reached the saver as "
            << saved[i].size() << " bytes";
    }
}

std::string batchOf(const std::vector<std::string>& messages)
{
    std::string batch;
    for (const std::string& message : messages) {
        batch += message + "\nHigh\n";
    }
    return batch;
}

// A signal that arrives while the program is working through input, not waiting for it,
// must still end the run; the race is narrow, so it is tried many times, the signal a
// little later each time.
TEST_F(AppTest, InterruptWhileBusyEndsTheRun)
{
    const std::vector<std::string> messages = {"m0", "m1", "m2", "m3"};
    dir.installPlugin(pluginPath("recording"));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::filesystem::remove(recordPath());
        const std::unique_ptr<Process> app = start({"record", "Middle"});
        // The first prompt means the stop handlers are in place.
        ASSERT_TRUE(app->waitForStdout(messagePrompt, 10s));
        // Small enough for one read, so the signal meets the program parsing, not reading.
        app->write(batchOf(messages));
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 5)));
        app->signal(SIGINT);
        expectStoppedCleanly(*app, recordPath(), messages);
        if (HasFailure()) {
            break; // one round tells it all; a hang would cost every round its time limit
        }
    }
}

// A stop that comes while a long line is still being read must not turn the part read so
// far into a message.
TEST_F(AppTest, InterruptDuringALongLineCutsNothing)
{
    const std::vector<std::string> messages = {"m0", std::string(std::size_t{512} * 1024, 'x')};
    const std::string batch = batchOf(messages);
    const std::size_t tail = 16; // the last bytes of the long line, its end and its importance
    dir.installPlugin(pluginPath("recording"));
    const std::unique_ptr<Process> app = start({"record", "Middle"});
    ASSERT_TRUE(app->waitForStdout(messagePrompt, 10s));
    app->write(batch.substr(0, batch.size() - tail));
    app->signal(SIGINT);
    app->write(batch.substr(batch.size() - tail));
    expectStoppedCleanly(*app, recordPath(), messages);
}

} // namespace
