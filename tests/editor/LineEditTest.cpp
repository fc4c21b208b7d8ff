// Line editing at a real terminal: the program runs in a tmux pane, keys go in with
// send-keys and the screen comes back with capture-pane.
#include "kit/SystemIo.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TmuxPane.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

namespace {

const std::string messagePrompt = "Enter message (Enter \"!quit\" for quit)> ";
const std::string lowPrompt = "Enter importance (default: Low)> ";

// The program in a pane, started with the given LANG and no other locale variables, unless
// another command is given.
class Pane : public TmuxPane {
public:
    Pane(const TempDir& dir, const std::string& lang, const std::string& command = "")
        : TmuxPane(dir, command.empty() ? "env LANG=" + quoted(lang) +
                                              " LC_ALL= LC_CTYPE= " + quoted(appPath()) + " " +
                                              quoted(dir.file("record.txt")) + " Low"
                                        : command)
    {
    }
};

class LineEditTest : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifndef APP_LINE_EDITING
        GTEST_SKIP() << "built without line editing";
#endif
        if (!TmuxPane::installed()) {
            GTEST_SKIP() << "tmux is not installed; these tests need a real terminal";
        }
        dir.installPlugin(pluginPath("recording"));
    }

    std::vector<std::string> saved() const
    {
        return textsOf(readRecord(dir.file("record.txt")), "save");
    }

    // Answers one message and its importance, then quits; returns the exit status.
    static int enterAndQuit(const Pane& pane, const std::vector<Key>& message,
                            const std::vector<Key>& importance = {})
    {
        pane.waitForLine(messagePrompt);
        pane.answer(message, lowPrompt, 0);
        pane.answer(importance, messagePrompt, 1);
        pane.press({typed("!quit"), key("Enter")});
        return pane.waitForEnd();
    }

    TempDir dir;
};

struct EditCase {
    const char* name;
    std::vector<Key> keys;
    std::string saved;
};

void PrintTo(const EditCase& test, std::ostream* os)
{
    *os << test.name;
}

class EditingKeys : public LineEditTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(EditingKeys, GiveTheLineAsEdited)
{
    const Pane pane(dir, "C.UTF-8");
    EXPECT_EQ(enterAndQuit(pane, GetParam().keys), 0);
    EXPECT_EQ(saved(), std::vector<std::string>{GetParam().saved});
}

const std::vector<Key> fiveLeft(5, key("Left"));

INSTANTIATE_TEST_SUITE_P(
    Keys, EditingKeys,
    ::testing::Values(
        EditCase{"LeftThenInsert", {typed("helo"), key("Left"), typed("l")}, "hello"},
        EditCase{"RightAfterLeft",
                 {typed("ac"), key("Left"), key("Left"), key("Right"), typed("b")},
                 "abc"},
        EditCase{"HomeAndEnd",
                 {typed("world"), key("Home"), typed("hello "), key("End"), typed("!")},
                 "hello world!"},
        EditCase{"CtrlAAndCtrlE",
                 {typed("world"), key("C-a"), typed("hello "), key("C-e"), typed("!")},
                 "hello world!"},
        EditCase{"CtrlKCutsToTheEnd",
                 {typed("hello world"), key("C-a"), key("Right"), key("Right"), key("Right"),
                  key("Right"), key("Right"), key("C-k")},
                 "hello"},
        EditCase{"CtrlUCutsToTheStart",
                 {typed("junk hello"), fiveLeft[0], fiveLeft[1], fiveLeft[2], fiveLeft[3],
                  fiveLeft[4], key("C-u")},
                 "hello"},
        EditCase{"CtrlWCutsTheWordBefore",
                 {typed("hello wrong"), key("C-w"), typed("world")},
                 "hello world"},
        EditCase{"DeleteTakesTheCharacterUnderTheCursor",
                 {typed("helxlo"), key("Left"), key("Left"), key("Left"), key("DC")},
                 "hello"},
        EditCase{"CtrlYPutsBackWhatWasCut",
                 {typed("world"), key("C-a"), key("C-k"), typed("hello "), key("C-y")},
                 "hello world"},
        EditCase{"BackspaceTakesWholeCharacters",
                 {typed("naïve 日本"), key("BSpace"), key("BSpace"), typed("ü")},
                 "naïve ü"},
        EditCase{"TabAtTheMessagePromptIsText", {typed("a"), key("Tab"), typed("b")}, "a\tb"},
        // libedit's emacs keys beyond the program's own bindings, as the key table lists them.
        EditCase{
            "AltBAndAltFMoveByWords",
            {typed("one three"), key("M-b"), typed("two "), key("C-a"), key("M-f"), typed(",")},
            "one, two three"},
        EditCase{
            "AltDAndAltBackspaceCutWords",
            {typed("keep junk this junk"), key("M-BSpace"), key("C-a"), key("M-f"), key("M-d")},
            "keep this "},
        EditCase{"CtrlTSwapsTheTwoCharactersBefore", {typed("ab"), key("C-t")}, "ba"},
        EditCase{"CtrlBCtrlFAndCtrlH",
                 {typed("abd"), key("C-b"), key("C-b"), key("C-f"), key("C-h"), typed("c")},
                 "acd"}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

struct QuotedCase {
    const char* name;
    std::string key;   // after Ctrl-V
    std::string shown; // the line while it is edited, on the last row
    std::string saved;
};

void PrintTo(const QuotedCase& test, std::ostream* os)
{
    *os << test.name;
}

class QuotedKey : public LineEditTest, public ::testing::WithParamInterface<QuotedCase> {};

// As in a shell, Ctrl-V makes the next key text, a line end too: the message keeps it as
// typed, and the line is not cut there.
TEST_P(QuotedKey, StaysInTheMessageAsTyped)
{
    const QuotedCase& test = GetParam();
    const Pane pane(dir, "C.UTF-8");
    pane.waitForLine(messagePrompt);
    pane.press({typed("a"), key("C-v"), key(test.key), typed("b")});
    pane.waitFor([&](const std::string& shown) { return lastRow(shown) == test.shown; },
                 "the quoted key in the line");
    pane.answer({}, lowPrompt, 0);
    pane.answer({}, messagePrompt, 1);
    pane.press({typed("!quit"), key("Enter")});
    EXPECT_EQ(pane.waitForEnd(), 0);

    // The record holds one line per call; a message with a newline spans two.
    const std::string record = readFile(dir.file("record.txt"));
    EXPECT_EQ(countOf(record, "save\t"), 1U) << record;
    EXPECT_NE(record.find("\tLow\t" + test.saved + "\ndestroy\n"), std::string::npos) << record;
    EXPECT_EQ(pane.screen().find("Invalid importance"), std::string::npos) << pane.screen();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, QuotedKey,
    ::testing::Values(QuotedCase{"CtrlM", "C-m", messagePrompt + "a^Mb", "a\rb"},
                      QuotedCase{"CtrlJ", "C-j", "b", "a\nb"}),
    [](const ::testing::TestParamInfo<QuotedCase>& info) { return std::string(info.param.name); });

TEST_F(LineEditTest, UpAndDownRecallTheMessagesOfThisRun)
{
    const Pane pane(dir, "C.UTF-8");
    pane.waitForLine(messagePrompt);
    pane.answer({typed("first")}, lowPrompt, 0);
    pane.answer({typed("High")}, messagePrompt, 1);
    pane.answer({}, lowPrompt, 1); // an empty message: not worth recalling
    pane.answer({}, messagePrompt, 2);
    pane.answer({typed("second")}, lowPrompt, 2);
    pane.answer({typed("Middle")}, messagePrompt, 3);

    // Newest first; importance lines and the empty message are not in the history.
    pane.press({key("Up")});
    pane.waitForLine(messagePrompt, "second");
    pane.press({key("Up")});
    pane.waitForLine(messagePrompt, "first");
    pane.press({key("Up")}); // nothing older: the line stays
    pane.press({key("Down")});
    pane.waitForLine(messagePrompt, "second");
    pane.press({key("Up"), typed(" again")});
    pane.waitForLine(messagePrompt, "first again");
    pane.answer({}, lowPrompt, 3);

    // At the importance prompt Up recalls nothing.
    pane.press({key("Up"), typed("x")});
    pane.waitForLine(lowPrompt, "x");
    pane.answer({key("BSpace")}, messagePrompt, 4);
    pane.press({typed("!quit"), key("Enter")});
    EXPECT_EQ(pane.waitForEnd(), 0);
    EXPECT_EQ(saved(), (std::vector<std::string>{"first", "", "second", "first again"}));
}

struct CompletionCase {
    const char* name;
    std::vector<Key> keys;
    std::string importance;
};

void PrintTo(const CompletionCase& test, std::ostream* os)
{
    *os << test.name;
}

class TabCompletion : public LineEditTest, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(TabCompletion, CompletesTheImportanceNames)
{
    const Pane pane(dir, "C.UTF-8");
    EXPECT_EQ(enterAndQuit(pane, {typed("completed")}, GetParam().keys), 0);
    const std::vector<Event> events = readRecord(dir.file("record.txt"));
    ASSERT_EQ(textsOf(events, "save"), std::vector<std::string>{"completed"});
    for (const Event& event : events) {
        if (event.kind == "save") {
            EXPECT_EQ(event.importance, GetParam().importance);
        }
    }
    // A completed word is followed by nothing: no invalid-importance notice.
    EXPECT_EQ(pane.screen().find("Invalid importance"), std::string::npos) << pane.screen();
}

INSTANTIATE_TEST_SUITE_P(
    Words, TabCompletion,
    ::testing::Values(CompletionCase{"OneLetter", {typed("M"), key("Tab")}, "Middle"},
                      CompletionCase{"AnyCase", {typed("hi"), key("Tab")}, "High"},
                      CompletionCase{"NoMatchLeavesTheLine",
                                     {typed("x"), key("Tab"), key("BSpace"), typed("Low")},
                                     "Low"}),
    [](const ::testing::TestParamInfo<CompletionCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(LineEditTest, TabTabListsTheImportancesAndKeepsTheLine)
{
    const Pane pane(dir, "C.UTF-8");
    pane.waitForLine(messagePrompt);
    pane.answer({typed("listed")}, lowPrompt, 0);
    pane.press({key("Tab"), key("Tab")});
    const std::string listed = pane.waitFor(
        [](const std::string& shown) {
            const std::vector<std::string> rows = rowsOf(shown);
            return rows.size() >= 2 && rows[rows.size() - 2] == "Low  Middle  High" &&
                   rows.back() == lowPrompt;
        },
        "the list of importances, then the prompt again");
    pane.press({typed("H"), key("Tab"), key("Enter")});
    pane.waitForLine(messagePrompt);
    pane.press({typed("!quit"), key("Enter")});
    EXPECT_EQ(pane.waitForEnd(), 0);
    const std::vector<Event> events = readRecord(dir.file("record.txt"));
    ASSERT_EQ(textsOf(events, "save"), std::vector<std::string>{"listed"});
    EXPECT_EQ(events[1].importance, "High");
}

struct WrapCase {
    const char* name;
    std::vector<Key> keys;
    std::size_t lefts;             // from the end: the cursor ends on the middle row
    std::vector<std::string> rows; // the prompt and the text, as the screen shows them
    std::string unit;              // the text's repeated character
    std::size_t units;
};

void PrintTo(const WrapCase& test, std::ostream* os)
{
    *os << test.name;
}

class WrappedLine : public LineEditTest, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(WrappedLine, TakesErrorLinesAboveItAndStaysWhole)
{
    const WrapCase& test = GetParam();
    const Pane pane(dir, "C.UTF-8");
    pane.waitForLine(messagePrompt);
    pane.answer({typed("a #fail-always")}, lowPrompt, 0);
    pane.answer({}, messagePrompt, 1);

    std::vector<Key> keys = test.keys;
    keys.insert(keys.end(), test.lefts, key("Left"));
    pane.press(keys);
    const auto editedAtTheBottom = [&](const std::vector<std::string>& rows) {
        if (rows.size() < test.rows.size() + 1) {
            return false;
        }
        for (std::size_t i = 0; i < test.rows.size(); ++i) {
            if (trimmed(rows[rows.size() - test.rows.size() + i]) != test.rows[i]) {
                return false;
            }
        }
        return true;
    };
    const std::string before =
        pane.waitFor([&](const std::string& shown) { return editedAtTheBottom(rowsOf(shown)); },
                     "the wrapped line");
    const std::string error = "refused: a #fail-always";
    const std::size_t errorsBefore = countOf(before, error);
    // The saver fails again every 600 ms: wait for two more.
    const std::string after = pane.waitFor(
        [&](const std::string& shown) { return countOf(shown, error) >= errorsBefore + 2; },
        "new error lines");

    const std::vector<std::string> rows = rowsOf(after);
    EXPECT_TRUE(editedAtTheBottom(rows)) << after;
    EXPECT_EQ(rows[rows.size() - test.rows.size() - 1], error) << after;
    EXPECT_EQ(countOf(after, test.unit), test.units) << "a part of the line was drawn twice\n"
                                                     << after;

    // Typing goes on where the cursor was.
    pane.press({typed("X")});
    const std::string typedText = test.lefts > 0 ? "X" + test.unit : test.unit + "X";
    pane.waitFor(
        [&](const std::string& shown) { return shown.find(typedText) != std::string::npos; },
        "the typed character");
    pane.press({key("C-c")});
    pane.press({key("C-c")}); // give up on the saver
    EXPECT_EQ(pane.waitForEnd(), 130);
    EXPECT_EQ(saved(), std::vector<std::string>{});
}

std::string times(std::size_t count, const std::string& unit)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += unit;
    }
    return text;
}

const std::string wideUnit = "\xe7\x95\x8c"; // two columns

INSTANTIATE_TEST_SUITE_P(
    Lines, WrappedLine,
    ::testing::Values(
        // 40 + 300 columns: 80, 120 and 100 on the rows.
        WrapCase{
            "Ascii",
            {typed(std::string(300, 'z'))},
            200,
            {messagePrompt + std::string(80, 'z'), std::string(120, 'z'), std::string(100, 'z')},
            "z",
            300},
        // A wide character that does not fit in the last column starts the next row.
        WrapCase{"WideCharacters",
                 {typed("a" + times(100, wideUnit))},
                 1, // on the last row only if that first one counts as moved

                 {messagePrompt + "a" + times(39, wideUnit), times(60, wideUnit), wideUnit},
                 wideUnit,
                 100},
        // A quoted Ctrl-J: libedit goes on at the start of the next row.
        WrapCase{"QuotedNewline",
                 {typed("jj"), key("C-v"), key("C-j"), typed("jj")},
                 0, // libedit misplaces the cursor when it moves over a newline
                 {messagePrompt + "jj", "jj"},
                 "j",
                 4}),
    [](const ::testing::TestParamInfo<WrapCase>& info) { return std::string(info.param.name); });

struct EndCase {
    const char* name;
    std::vector<Key> typedFirst;
    std::string shown; // the line as typedFirst leaves it
    std::function<void(const Pane&)> end;
    int status;
};

void PrintTo(const EndCase& test, std::ostream* os)
{
    *os << test.name;
}

class EndOfEditing : public LineEditTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndOfEditing, RestoresTheTerminalAndDropsTheUnfinishedLine)
{
    const Pane pane(dir, "C.UTF-8");
    pane.waitForLine(messagePrompt);
    pane.answer({typed("kept")}, lowPrompt, 0);
    pane.answer({}, messagePrompt, 1);
    pane.press(GetParam().typedFirst);
    const std::string& line = GetParam().shown;
    pane.waitForLine(messagePrompt, line);
    GetParam().end(pane);
    EXPECT_EQ(pane.waitForEnd(), GetParam().status);

    EXPECT_EQ(pane.sttyAfter(), pane.sttyBefore());
    EXPECT_NE(pane.sttyAfter().find(" icanon"), std::string::npos) << pane.sttyAfter();
    EXPECT_EQ(saved(), std::vector<std::string>{"kept"});
    // The shell's next line starts on a row of its own, below the whole edited line.
    const std::vector<std::string> rows = rowsOf(pane.screen());
    ASSERT_GE(rows.size(), 2U);
    EXPECT_EQ(rows[rows.size() - 2], messagePrompt + line);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EndOfEditing,
    ::testing::Values(
        EndCase{"CtrlC",
                {typed("half typed"), key("Left"), key("Left")},
                "half typed",
                [](const Pane& pane) { pane.press({key("C-c")}); },
                128 + SIGINT},
        EndCase{
            "CtrlDOnAnEmptyLine", {}, "", [](const Pane& pane) { pane.press({key("C-d")}); }, 0},
        EndCase{"Sigterm",
                {typed("half typed"), key("Home")},
                "half typed",
                [](const Pane& pane) { kill(pane.commandPid(), SIGTERM); },
                128 + SIGTERM}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// The wait for the next key fails (here poll refuses more descriptors than the lowered limit
// allows): the dialogue ends there as at a read error, rather than wait for keys for ever.
TEST_F(LineEditTest, FailedWaitForKeysEndsAsAReadError)
{
#ifdef APP_UBSAN
    GTEST_SKIP() << "UBSan in the program needs descriptors above the lowered limit";
#endif
    const Pane pane(dir, "C.UTF-8");
    pane.waitForLine(messagePrompt);
    pane.answer({typed("kept")}, lowPrompt, 0);
    pane.answer({}, messagePrompt, 1);
    pane.press({typed("half")});
    pane.waitForLine(messagePrompt, "half");
    pane.waitFor([&](const std::string&) { return saved() == std::vector<std::string>{"kept"}; },
                 "the message saved");
    rlimit limit{};
    ASSERT_EQ(prlimit(pane.commandPid(), RLIMIT_NOFILE, nullptr, &limit), 0)
        << kit::errorText(errno);
    limit.rlim_cur = 3;
    ASSERT_EQ(prlimit(pane.commandPid(), RLIMIT_NOFILE, &limit, nullptr), 0)
        << kit::errorText(errno);
    pane.press({typed("x")}); // ends the wait under way; the next one fails

    EXPECT_EQ(pane.waitForEnd(), 1);
    const std::vector<std::string> rows = rowsOf(pane.screen());
    ASSERT_GE(rows.size(), 3U);
    EXPECT_EQ(rows[rows.size() - 3], messagePrompt + "half");
    EXPECT_EQ(rows[rows.size() - 2], "cannot read standard input: " + kit::errorText(EINVAL));
    EXPECT_EQ(pane.sttyAfter(), pane.sttyBefore());
}

// Ctrl-S stops the terminal's output, and Enter then leaves the editor waiting for the
// terminal while it ends the line. The worker, which hands its error lines over meanwhile,
// must go on delivering, and the lines show in order once the output goes on (Ctrl-Q).
TEST_F(LineEditTest, WorkerDeliversWhileTheTerminalTakesNoOutput)
{
    const Pane pane(dir, "C.UTF-8");
    pane.waitForLine(messagePrompt);
    const std::vector<std::string> messages = {"one #fail-once", "two #fail-once",
                                               "three #fail-once", "four #fail-once",
                                               "five #fail-once"};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        pane.answer({typed(messages[i])}, lowPrompt, i);
        pane.answer({}, messagePrompt, i + 1);
    }
    pane.press({key("C-s"), key("Enter")});
    pane.waitFor([&](const std::string&) { return saved().size() == messages.size(); },
                 "every message saved while the terminal takes no output");
    EXPECT_EQ(countOf(pane.screen(), lowPrompt), messages.size())
        << "the terminal took output after Ctrl-S\n"
        << pane.screen();

    pane.press({key("C-q")});
    const std::string shown = pane.waitFor(
        [&](const std::string& screen) {
            return lastRow(screen) == trimmed(lowPrompt) &&
                   countOf(screen, lowPrompt) > messages.size();
        },
        "the importance prompt once the output goes on");
    std::size_t at = 0;
    for (const std::string& message : messages) {
        const std::string error = "refused: " + message;
        EXPECT_EQ(countOf(shown, error), 1U) << shown;
        at = shown.find(error, at);
        ASSERT_NE(at, std::string::npos) << error << " out of order\n" << shown;
    }
    pane.answer({}, messagePrompt, messages.size() + 1);
    pane.press({typed("!quit"), key("Enter")});
    EXPECT_EQ(pane.waitForEnd(), 0);
    std::vector<std::string> all = messages;
    all.emplace_back();
    EXPECT_EQ(saved(), all);
}

TEST_F(LineEditTest, LongLineIsSavedWhole)
{
    std::string text;
    while (text.size() < 10000) {
        text += "line editing " + std::to_string(text.size()) + " ";
    }
    text.resize(10000);
    const Pane pane(dir, "C.UTF-8");
    pane.waitForLine(messagePrompt);
    pane.press({typed(text), key("Enter")});
    pane.waitForLine(lowPrompt);
    pane.answer({}, messagePrompt, 1);
    pane.press({typed("!quit"), key("Enter")});
    EXPECT_EQ(pane.waitForEnd(), 0);
    const std::vector<std::string> texts = saved();
    ASSERT_EQ(texts.size(), 1U);
    EXPECT_EQ(texts[0].size(), text.size());
    EXPECT_EQ(texts[0], text);
}

struct TextCase {
    const char* name;
    std::string lang;
    std::vector<Key> keys;
    std::string saved;
};

void PrintTo(const TextCase& test, std::ostream* os)
{
    *os << test.name;
}

class TextUnderLocale : public LineEditTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextUnderLocale, IsSavedAsTyped)
{
    const Pane pane(dir, GetParam().lang);
    EXPECT_EQ(enterAndQuit(pane, GetParam().keys), 0);
    EXPECT_EQ(saved(), std::vector<std::string>{GetParam().saved});
}

const std::string nonAscii = "Grüße, 日本語 ✓ ñ";

INSTANTIATE_TEST_SUITE_P(
    Locales, TextUnderLocale,
    ::testing::Values(TextCase{"Utf8UnderLangC", "C", {typed(nonAscii)}, nonAscii},
                      TextCase{"Utf8UnderCUtf8", "C.UTF-8", {typed(nonAscii)}, nonAscii},
                      TextCase{"EditedUnderLangC",
                               "C",
                               {typed("日本x語"), key("Left"), key("BSpace"), typed("人")},
                               "日本人語"},
                      // Bytes that are not UTF-8 are kept as they came.
                      TextCase{"InvalidBytesKept",
                               "C",
                               {typed("a"), bytes("ff"), bytes("c3"), typed("b")},
                               "a\xff\xc3"
                               "b"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

struct ResizeCase {
    const char* name;
    std::size_t length;      // of the line being edited, in columns
    std::vector<int> widths; // of the window, one resize after the other
};

void PrintTo(const ResizeCase& test, std::ostream* os)
{
    *os << test.name;
}

class Resize : public LineEditTest, public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(Resize, DrawsTheLineAgainOnce)
{
    const ResizeCase& test = GetParam();
    const Pane pane(dir, "C.UTF-8");
    pane.waitForLine(messagePrompt);
    std::string text(test.length, 'y');
    pane.press({typed(text)});
    pane.waitFor([&](const std::string& shown) { return countOf(shown, "y") == test.length; },
                 "the line");
    for (const int width : test.widths) {
        // The redraw comes before the next key is taken: a new Z shows it done.
        pane.resize(width, TmuxPane::rows);
        pane.press({typed("Z")});
        text += "Z";
        pane.waitFor(
            [&](const std::string& shown) {
                return countOf(shown, "Z") == text.size() - test.length;
            },
            "the line after the resize");
        const std::string shown = pane.visible();
        EXPECT_EQ(countOf(shown, "y"), test.length) << "at " << width << " columns\n" << shown;
        EXPECT_EQ(countOf(shown, messagePrompt), 1U) << shown;
    }
    pane.press({key("Enter"), key("Enter"), typed("!quit"), key("Enter")});
    EXPECT_EQ(pane.waitForEnd(), 0);
    EXPECT_EQ(saved(), std::vector<std::string>{text});
}

INSTANTIATE_TEST_SUITE_P(Windows, Resize,
                         ::testing::Values(ResizeCase{"OneRowNarrower", 20, {100}},
                                           ResizeCase{"WrappedNarrower", 150, {100}},
                                           ResizeCase{"WrappedWider", 150, {200}}),
                         [](const ::testing::TestParamInfo<ResizeCase>& info) {
                             return std::string(info.param.name);
                         });

// Ctrl-Z needs a shell with job control: an interactive one, typed into as a user would.
TEST_F(LineEditTest, CtrlZAndFgDrawTheLineAgain)
{
    const Pane pane(dir, "C.UTF-8", "env PS1='$ ' bash --norc --noprofile -i");
    pane.waitFor([](const std::string& shown) { return lastRow(shown) == "$"; },
                 "the shell's prompt");
    pane.press(
        {typed(quoted(appPath()) + " " + quoted(dir.file("record.txt")) + " Low"), key("Enter")});
    pane.waitForLine(messagePrompt);
    pane.press({typed("half"), key("Left")});
    pane.waitForLine(messagePrompt, "half");
    pane.press({key("C-z")});
    pane.waitFor([](const std::string& shown) { return lastRow(shown) == "$"; },
                 "the shell's prompt after Ctrl-Z");
    pane.press({typed("fg"), key("Enter")});
    const std::string back = pane.waitForLine(messagePrompt, "half");
    // The cursor is where it was: between "hal" and "f".
    pane.press({typed("-"), key("Enter")});
    pane.waitForLine(lowPrompt);
    pane.answer({}, messagePrompt, countOf(back, messagePrompt));
    pane.press({typed("!quit"), key("Enter")});
    pane.waitFor([](const std::string& shown) { return lastRow(shown) == "$"; },
                 "the shell's prompt after the run");
    EXPECT_EQ(saved(), std::vector<std::string>{"hal-f"});
}

// What is typed after the quit word is the shell's: the editor must neither read it nor
// let the terminal drop it.
TEST_F(LineEditTest, TypedAheadAfterTheQuitWordReachesTheShell)
{
    const Pane pane(dir, "C.UTF-8", "env PS1='$ ' bash --norc --noprofile -i");
    pane.waitFor([](const std::string& shown) { return lastRow(shown) == "$"; },
                 "the shell's prompt");
    pane.press(
        {typed(quoted(appPath()) + " " + quoted(dir.file("record.txt")) + " Low"), key("Enter")});
    pane.waitForLine(messagePrompt);
    // All at once, as a paste: the drain of three messages leaves the line to the shell.
    pane.press({typed("one\n\ntwo\n\nthree\n\n!quit\necho typed ahead\n")});
    pane.waitFor(
        [](const std::string& shown) {
            return lastRow(shown) == "typed ahead" || countOf(shown, "\ntyped ahead\n") > 0;
        },
        "the shell running what was typed ahead");
    EXPECT_EQ(saved(), (std::vector<std::string>{"one", "two", "three"}));
}

} // namespace
