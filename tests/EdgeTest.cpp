// End-to-end runs of the program at the edges: standard streams that are closed, unreadable
// or go away, plug-ins that throw what they should not or never return, stops that come at
// awkward moments, and input that never ends.
#include "Process.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

const std::string messagePrompt = "Enter message (Enter \"!quit\" for quit)> ";

std::string importancePrompt(const std::string& base)
{
    return "Enter importance (default: " + base + ")> ";
}

// The recording plug-in's record as plain lines: "build Low", "save High text", "destroy".
std::vector<std::string> recordOf(const std::string& path)
{
    std::vector<std::string> lines;
    for (const Event& event : readRecord(path)) {
        std::string line = event.kind;
        if (event.kind == "build") {
            line += ' ' + event.importance;
        } else if (event.kind == "save" || event.kind == "fail") {
            line += ' ' + event.importance + ' ' + event.text;
        }
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> lifecycle(const std::string& base, std::vector<std::string> calls)
{
    calls.insert(calls.begin(), "build " + base);
    calls.emplace_back("destroy");
    calls.emplace_back("unload");
    return calls;
}

[[maybe_unused]] milliseconds since(Process::Clock::time_point start)
{
    return std::chrono::duration_cast<milliseconds>(Process::Clock::now() - start);
}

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

class EdgeFactory : public EdgeTest, public ::testing::WithParamInterface<FactoryCase> {};

TEST_P(EdgeFactory, ReportsOneLineAndExitsWithOne)
{
    const TempDir folder;
    folder.installPlugin(pluginPath(GetParam().plugin));
    Process app(appPath(), {"log", "Low"}, folder.path());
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

} // namespace
