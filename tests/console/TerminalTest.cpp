// End-to-end runs of the program in a real terminal: a tmux server of the test's own, driven
// with send-keys and read back with capture-pane.
#include "tests/support/DialogueText.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TmuxPane.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::EndsWith;

const std::string lowPrompt = importancePrompt("Low");
const std::string noticeText = "Saving pending messages: ";

// Generous: the machines running this are shared and often busy.
constexpr auto screenTimeout = 15s;

// The first number written right after head and followed by tail, or -1 when there is none.
long numberAfter(const std::string& text, const std::string& head, const std::string& tail = "")
{
    for (auto at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        const auto digits = at + head.size();
        const auto end = text.find_first_not_of("0123456789", digits);
        const auto last = end == std::string::npos ? text.size() : end;
        if (last > digits && text.compare(last, tail.size(), tail) == 0) {
            return std::stol(text.substr(digits, last - digits));
        }
    }
    return -1;
}

// The rows that hold something: the pane's empty bottom rows only clutter failure messages.
std::string filledRows(const std::string& screen)
{
    std::string text;
    for (const std::string& row : rowsOf(screen)) {
        text += row + '\n';
    }
    return text;
}

// The dialogue waits at this prompt: it ends the last line written.
bool waitsAt(const std::string& screen, const std::string& prompt)
{
    const std::vector<std::string> rows = rowsOf(screen);
    return !rows.empty() && testing::Value(rows.back(), EndsWith(prompt));
}

// One program run in a detached tmux session of a server that belongs to this object alone;
// the server goes with the object, so a failing test leaves nothing running.
class TerminalRun {
public:
    static constexpr int columns = 120;
    static constexpr int lines = 60;

    // environment: assignments for the program's command line, such as "TERM=dumb ".
    TerminalRun(const TempDir& dir, const std::string& logFile, const std::string& importance,
                const std::string& environment = "")
        : tmux("env -u TMUX tmux -S " + quoted(dir.file("tmux.socket")) + " -f /dev/null ")
    {
        // The shell reports the exit status on screen and then keeps the pane alive.
        const std::string script = environment + quoted(appPath()) + " " + quoted(logFile) + " " +
                                   quoted(importance) + "; echo \"exit status $?\"; exec sleep 600";
        const CommandOutput started = runCommand(
            tmux + "new-session -d -s app -x " + std::to_string(columns) + " -y " +
            std::to_string(lines) + " -c " + quoted(dir.path()) + " sh -c " + quoted(script));
        if (started.status != 0) {
            throw std::runtime_error("tmux did not start: " + started.text);
        }
    }

    ~TerminalRun() { runCommand(tmux + "kill-server"); }

    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;
    TerminalRun(TerminalRun&&) = delete;
    TerminalRun& operator=(TerminalRun&&) = delete;

    // Types each line and Enter, all in one tmux call so that they arrive together.
    void typeLines(const std::vector<std::string>& typed) const
    {
        std::string command = tmux;
        for (const std::string& line : typed) {
            if (!line.empty()) {
                command += "send-keys -t app -l " + quoted(line) + " ';' ";
            }
            command += "send-keys -t app Enter ';' ";
        }
        command.resize(command.size() - 5); // the last separator
        check(runCommand(command), "send-keys");
    }

    // From now on, appends every byte the program writes to the terminal to file.
    void captureRaw(const std::string& file) const
    {
        check(runCommand(tmux + "pipe-pane -t app -o " + quoted("cat >>" + quoted(file))),
              "pipe-pane");
    }

    void pressKey(const std::string& key) const
    {
        check(runCommand(tmux + "send-keys -t app " + key), "send-keys");
    }

    // The pane's rows that hold something, scrolled-off part included, with the prompts'
    // trailing blanks.
    std::string screen() const
    {
        const CommandOutput captured = runCommand(tmux + "capture-pane -p -N -S - -t app");
        check(captured, "capture-pane");
        return filledRows(captured.text);
    }

    // Polls the screen until the condition holds; throws with the last screen when it never does.
    std::string waitFor(const std::function<bool(const std::string&)>& condition,
                        const std::string& what) const
    {
        const auto deadline = Clock::now() + screenTimeout;
        for (;;) {
            std::string shown = screen();
            if (condition(shown)) {
                return shown;
            }
            if (Clock::now() > deadline) {
                std::string why = "timed out waiting for " + what;
                throw std::runtime_error(why.append("; the screen:\n").append(shown));
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    std::string waitForText(const std::string& text) const
    {
        return waitFor(
            [&](const std::string& shown) { return shown.find(text) != std::string::npos; },
            "\"" + text + "\"");
    }

    // Returns the screen once the program has ended; its status is on the last line.
    std::string waitForEnd() const
    {
        return waitFor([](const std::string& shown) { return exitStatusOf(shown) >= 0; },
                       "the end of the run");
    }

    static int exitStatusOf(const std::string& shown)
    {
        return static_cast<int>(numberAfter(shown, "exit status "));
    }

private:
    static void check(const CommandOutput& result, const std::string& what)
    {
        if (result.status != 0) {
            throw std::runtime_error("tmux " + what + " failed: " + result.text);
        }
    }

    std::string tmux;
};

class TerminalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TmuxPane::installed()) {
            GTEST_SKIP() << "tmux is not installed; the terminal tests need it to run the "
                            "program in a real terminal";
        }
    }

    std::string recordFile() const { return dir.file("record.txt"); }

    TempDir dir;
};

TEST_F(TerminalTest, TypedMessageAndImportanceReachTheSaver)
{
    struct Case {
        const char* saver;
        std::string plugin;
        std::function<void(const std::string& logFile)> checkSaved;
    };
    const std::vector<Case> cases = {
        {"recording", pluginPath("recording"),
         [](const std::string& logFile) {
             const std::vector<Event> events = readRecord(logFile);
             ASSERT_EQ(textsOf(events, "save"), std::vector<std::string>{"hello terminal"});
             for (const Event& event : events) {
                 if (event.kind == "save") {
                     EXPECT_EQ(event.importance, "High");
                 }
             }
         }},
        {"default", defaultSaverPath(),
         [](const std::string& logFile) {
             const std::vector<std::string> logged = rowsOf(readFile(logFile));
             ASSERT_EQ(logged.size(), 1U);
             EXPECT_THAT(logged[0], EndsWith(" High hello terminal"));
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.saver);
        const TempDir runDir;
        runDir.installPlugin(test.plugin);
        const std::string logFile = runDir.file("log.txt");
        const TerminalRun run(runDir, logFile, "Low");

        const std::string first =
            run.waitFor([](const std::string& shown) { return waitsAt(shown, messagePrompt); },
                        "the first prompt");
        EXPECT_EQ(rowsOf(first), std::vector<std::string>{messagePrompt});

        run.typeLines({"hello terminal"});
        run.waitFor([](const std::string& shown) { return waitsAt(shown, lowPrompt); },
                    "the importance prompt");
        run.typeLines({"High"});
        run.waitFor(
            [](const std::string& shown) {
                return waitsAt(shown, messagePrompt) && countOf(shown, messagePrompt) == 2;
            },
            "the second message prompt");
        run.typeLines({"!quit"});
        const std::string last = run.waitForEnd();

        EXPECT_EQ(TerminalRun::exitStatusOf(last), 0) << last;
        EXPECT_EQ(rowsOf(last),
                  (std::vector<std::string>{messagePrompt + "hello terminal", lowPrompt + "High",
                                            messagePrompt + "!quit", "exit status 0"}));
        test.checkSaved(logFile);
    }
}

TEST_F(TerminalTest, CtrlDEndsTheRunCleanlyAndKeepsWhatWasTyped)
{
    struct Case {
        const char* where;
        std::vector<std::string> typed;
        const std::string& waitingAt;
        std::size_t messagePrompts; // shown by the time Ctrl-D is pressed
        std::string importance;
    };
    const std::vector<Case> cases = {
        {"at the message prompt", {"typed before", "High"}, messagePrompt, 2, "High"},
        {"at the importance prompt", {"typed before"}, lowPrompt, 1, "Low"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.where);
        const TempDir runDir;
        runDir.installPlugin(pluginPath("recording"));
        const std::string record = runDir.file("record.txt");
        const TerminalRun run(runDir, record, "Low");

        run.waitFor([](const std::string& shown) { return waitsAt(shown, messagePrompt); },
                    "the first prompt");
        run.typeLines(test.typed);
        run.waitFor(
            [&](const std::string& shown) {
                return waitsAt(shown, test.waitingAt) &&
                       countOf(shown, messagePrompt) == test.messagePrompts;
            },
            "the prompt to press Ctrl-D at");
        run.pressKey("C-d");
        const std::string last = run.waitForEnd();

        EXPECT_EQ(TerminalRun::exitStatusOf(last), 0) << last;
        // The shell's next output starts on a line of its own, not after the prompt.
        const std::vector<std::string> rows = rowsOf(last);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back(), "exit status 0") << last;
        EXPECT_THAT(rows[rows.size() - 2], EndsWith(test.waitingAt)) << last;
        EXPECT_EQ(last.find(noticeText), std::string::npos) << last;

        const std::vector<Event> events = readRecord(record);
        ASSERT_EQ(textsOf(events, "save"), std::vector<std::string>{"typed before"});
        for (const Event& event : events) {
            if (event.kind == "save") {
                EXPECT_EQ(event.importance, test.importance);
            }
        }
    }
}

TEST_F(TerminalTest, DeliveryErrorShowsWholeBetweenPromptsThatStayUsable)
{
    dir.installPlugin(pluginPath("recording"));
    const TerminalRun run(dir, recordFile(), "Low");
    run.waitFor([](const std::string& shown) { return waitsAt(shown, messagePrompt); },
                "the first prompt");

    run.typeLines({"first #fail-once"});
    run.waitFor([](const std::string& shown) { return waitsAt(shown, lowPrompt); },
                "the importance prompt");
    run.typeLines({""});
    run.waitFor([](const std::string& shown) { return waitsAt(shown, messagePrompt); },
                "the second message prompt");
    // Half a line typed when the error comes (or just after: the screen ends up the same).
    run.pressKey("sec");
    const std::string error = "refused: first #fail-once";
    const std::string failed = run.waitFor(
        [&error](const std::string& shown) {
            return shown.find(error) != std::string::npos && waitsAt(shown, messagePrompt + "sec");
        },
        "the error above the prompt and the typing");

    // The error has a row of its own, inserted above the prompt; nothing is glued to a
    // prompt or overwritten, and what the user was typing stays where it was.
    EXPECT_EQ(rowsOf(failed), (std::vector<std::string>{messagePrompt + "first #fail-once",
                                                        lowPrompt, error, messagePrompt + "sec"}))
        << failed;

    // The dialogue still takes a message after the error, the half-typed line included.
    run.typeLines({"ond"});
    run.waitFor([](const std::string& shown) { return waitsAt(shown, lowPrompt); },
                "the importance prompt after the error");
    run.typeLines({"Middle"});
    run.waitFor(
        [](const std::string& shown) {
            return waitsAt(shown, messagePrompt) && countOf(shown, messagePrompt) == 3;
        },
        "the message prompt after the error");
    run.typeLines({"!quit"});
    const std::string last = run.waitForEnd();

    EXPECT_EQ(TerminalRun::exitStatusOf(last), 0) << last;
    EXPECT_EQ(countOf(last, error), 1U) << last;
    const std::vector<Event> events = readRecord(recordFile());
    EXPECT_EQ(textsOf(events, "fail"), std::vector<std::string>{"first #fail-once"});
    EXPECT_EQ(textsOf(events, "save"), (std::vector<std::string>{"first #fail-once", "second"}));
}

// A saver's own news, told on its thread between two messages, shows as a delivery error
// does: escaped, on a row of its own above the line being edited, which stays as it was.
TEST_F(TerminalTest, SaversNewsShowsEscapedAboveTheLineBeingEdited)
{
    dir.installPlugin(pluginPath("news"));
    const TerminalRun run(dir, recordFile(), "Low");
    run.waitFor([](const std::string& shown) { return waitsAt(shown, messagePrompt); },
                "the first prompt");
    // Each line once its prompt shows: typed ahead, a plain reader's terminal would echo the
    // empty importance line before the program had written the prompt it answers.
    run.typeLines({"first #tell"});
    run.waitFor([](const std::string& shown) { return waitsAt(shown, lowPrompt); },
                "the importance prompt");
    run.typeLines({""});
    run.waitFor(
        [](const std::string& shown) {
            return waitsAt(shown, messagePrompt) && countOf(shown, messagePrompt) == 2;
        },
        "the second message prompt");
    // Half a line typed when the news comes (or just after: the screen ends up the same).
    run.pressKey("sec");
    const std::string news = "told: first #tell\\x1b[31m";
    const std::string told = run.waitFor(
        [&news](const std::string& shown) {
            return shown.find(news) != std::string::npos && waitsAt(shown, messagePrompt + "sec");
        },
        "the news above the prompt and the typing");
    EXPECT_EQ(rowsOf(told), (std::vector<std::string>{messagePrompt + "first #tell", lowPrompt,
                                                      news, messagePrompt + "sec"}))
        << told;
    run.typeLines({"ond", "", "!quit"});
    const std::string last = run.waitForEnd();
    EXPECT_EQ(TerminalRun::exitStatusOf(last), 0) << last;
    EXPECT_NE(last.find("last word"), std::string::npos) << last;
}

TEST_F(TerminalTest, DrainNoticeCountsDownAndIsGoneAtTheEnd)
{
    dir.installPlugin(pluginPath("recording"));
    const TerminalRun run(dir, recordFile(), "Low");
    run.waitFor([](const std::string& shown) { return waitsAt(shown, messagePrompt); },
                "the first prompt");

    // A failure inside the drain must not leave the error glued to the notice.
    const std::size_t count = 10;
    std::vector<std::string> messages;
    std::vector<std::string> typed;
    for (std::size_t i = 1; i <= count; ++i) {
        messages.push_back("queued " + std::to_string(i) + (i == 5 ? " #fail-once" : ""));
        typed.push_back(messages.back());
        typed.emplace_back(); // the base importance
    }
    typed.emplace_back("!quit");
    run.typeLines(typed);

    // Watch the notice while it drains: the distinct counts in the order seen, and the first
    // count that claimed fewer pending than the saver had yet to take.
    std::vector<std::size_t> seen;
    std::string undercount;
    std::string last;
    const auto deadline = Clock::now() + screenTimeout;
    for (;;) {
        last = run.screen();
        // NOLINTNEXTLINE(readability-suspicious-call-argument): the screen, then the text
        const long shownLeft = numberAfter(last, noticeText, " left");
        if (shownLeft >= 0) {
            const auto left = static_cast<std::size_t>(shownLeft);
            // Read after the capture: the notice may lag behind the saver, never run ahead.
            const std::size_t saved = textsOf(readRecord(recordFile()), "save").size();
            if (undercount.empty() && (left == 0 || saved + left < count)) {
                undercount = std::to_string(left) + " left with " + std::to_string(saved) + " of " +
                             std::to_string(count) + " saved\n" + last;
            }
            if (seen.empty() || seen.back() != left) {
                seen.push_back(left);
            }
        }
        if (TerminalRun::exitStatusOf(last) >= 0) {
            break;
        }
        ASSERT_LT(Clock::now(), deadline) << "the run did not end; the screen:\n" << last;
        std::this_thread::sleep_for(10ms);
    }

    EXPECT_EQ(undercount, "");
    // The redraw after the error line alone would give two counts; the countdown gives ten.
    ASSERT_GE(seen.size(), 3U) << "the notice was not seen counting down";
    EXPECT_LE(seen.front(), count);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_LT(seen[i], seen[i - 1]) << "the count went up";
    }
    EXPECT_EQ(TerminalRun::exitStatusOf(last), 0) << last;
    EXPECT_EQ(last.find(noticeText), std::string::npos) << "the notice was left on screen\n"
                                                        << last;
    const std::vector<std::string> rows = rowsOf(last);
    bool errorOnItsOwnRow = false;
    for (const std::string& row : rows) {
        errorOnItsOwnRow = errorOnItsOwnRow || row == "refused: queued 5 #fail-once";
    }
    EXPECT_TRUE(errorOnItsOwnRow) << last;
    ASSERT_GE(rows.size(), 2U);
    EXPECT_EQ(rows.back(), "exit status 0") << last;
    EXPECT_EQ(textsOf(readRecord(recordFile()), "save"), messages);
}

// An error line holding wide characters and control characters: the control characters show
// escaped, and the line takes the rows its display columns need, not its bytes.
TEST_F(TerminalTest, ErrorLineIsEscapedAndTakesTheRowsItsColumnsNeed)
{
    dir.installPlugin(pluginPath("recording"));
    const TerminalRun run(dir, recordFile(), "Low");
    run.waitFor([](const std::string& shown) { return waitsAt(shown, messagePrompt); },
                "the first prompt");
    std::string wide;
    for (int i = 0; i < 40; ++i) {
        wide += "\xe7\x95\x8c"; // two columns, three bytes
    }
    // 9 + 80 + 11 + 11 columns fill less than one row of 120; the bytes would need two.
    const std::string message = wide + "\033[31mred #fail-once";
#ifdef APP_LINE_EDITING
    // A line editor takes Escape as the start of a key: Ctrl-V makes it text.
    run.typeLines({wide + "\x16\033[31mred #fail-once"});
#else
    run.typeLines({message});
#endif
    run.waitFor([](const std::string& shown) { return waitsAt(shown, lowPrompt); },
                "the importance prompt");
    run.typeLines({""});
    const std::string error = "refused: " + wide + "\\x1b[31mred #fail-once";
    const std::string failed = run.waitFor(
        [&error](const std::string& shown) {
            return shown.find(error) != std::string::npos && waitsAt(shown, messagePrompt);
        },
        "the error line");
    const std::vector<std::string> rows = rowsOf(failed);
    ASSERT_GE(rows.size(), 3U) << failed;
    EXPECT_EQ(std::vector<std::string>(rows.end() - 3, rows.end()),
              (std::vector<std::string>{lowPrompt, error, messagePrompt}))
        << failed;
    run.typeLines({"!quit"});
    EXPECT_EQ(TerminalRun::exitStatusOf(run.waitForEnd()), 0);
    EXPECT_EQ(textsOf(readRecord(recordFile()), "save"), std::vector<std::string>{message});
}

// A terminal that takes no VT100 sequences gets the error lines plainly.
TEST_F(TerminalTest, DumbTerminalGetsPlainLines)
{
    dir.installPlugin(pluginPath("recording"));
    const TerminalRun run(dir, recordFile(), "Low", "TERM=dumb ");
    run.captureRaw(dir.file("raw"));
    run.waitFor([](const std::string& shown) { return waitsAt(shown, messagePrompt); },
                "the first prompt");
    run.typeLines({"plain #fail-once", ""});
    run.waitForText("refused: plain #fail-once");
    run.typeLines({"!quit"});
    EXPECT_EQ(TerminalRun::exitStatusOf(run.waitForEnd()), 0);
    const std::string raw = readFile(dir.file("raw"));
    // The terminal turns the line's end into a carriage return and a line feed.
    EXPECT_NE(raw.find("refused: plain #fail-once\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.find('\033'), std::string::npos) << raw;
}

// Scripted runs: with standard error not a terminal, nothing of the notice is written.
TEST(PipedRunTest, NoDrainNoticeWhenStandardErrorIsNotATerminal)
{
    const TempDir dir;
    dir.installPlugin(pluginPath("recording"));
    const std::string record = dir.file("record.txt");
    const std::string command = "cd " + quoted(dir.path()) + " && " + quoted(appPath()) + " " +
                                quoted(record) + " Low >" + quoted(dir.file("out.txt")) + " 2>" +
                                quoted(dir.file("err.txt"));
    FILE* input = popen(command.c_str(), "w");
    ASSERT_NE(input, nullptr);
    std::string typed;
    std::vector<std::string> messages;
    for (int i = 1; i <= 6; ++i) {
        messages.push_back("piped " + std::to_string(i) + (i == 4 ? " #fail-once" : ""));
        typed += messages.back() + "\n\n";
    }
    typed += "!quit\n";
    std::fwrite(typed.data(), 1, typed.size(), input);
    const int status = pclose(input);

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The delivery error is all there is: no notice, no carriage return, no escape sequence.
    EXPECT_EQ(readFile(dir.file("err.txt")), "refused: piped 4 #fail-once\n");
    EXPECT_EQ(textsOf(readRecord(record), "save"), messages);
}

} // namespace
