// The dialogue on its own: lines in from a string, prompts and notices out into a string,
// and a queue that records what it is handed.
#include "src/console/UserInput.h"

#include "tests/support/DialogueText.h"
#include "tests/support/RecordingQueue.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using namespace app; // the program's classes under test

namespace {

// Runs the dialogue from start to end over a table of cases and compares its whole output and
// everything it queued with what the case expects. A case is plain data, and one parameterised
// body runs every case, so covering new behaviour means adding a row, not a test. The rows fall
// into three suites: what the importance line accepts, what the message line accepts, and where
// the input may stop. Expected output is joined from shared prompt and notice strings, so a row
// also fixes the order in which they appear.
struct DialogueCase {
    // Becomes the end of the test's name, so it must be unique within its suite and hold only
    // letters, digits and underscores.
    std::string name;
    // The importance a message gets when its importance line is empty, invalid or missing; the
    // expected prompt has to name the same level.
    ISaver::ImportanceMessage base;
    std::string input;
    // Typed lines are not echoed here, so one prompt follows the other with no newline from the
    // input between them.
    std::string out;
    std::vector<std::string> saved; // "<importance> <text>", in order
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DialogueCase.
void PrintTo(const DialogueCase& param, std::ostream* out)
{
    *out << param.name; // the case's name, not its bytes
}

class UserInputTest : public testing::TestWithParam<DialogueCase> {};

TEST_P(UserInputTest, QueuesWhatWasEnteredAndPromptsForIt)
{
    const DialogueCase& param = GetParam();
    std::istringstream in(param.input);
    std::ostringstream out;
    RecordingQueue queue;
    // The call returns only once the dialogue has met the quit word or the end of the input, so
    // both results are complete when they are compared.
    UserInput(queue, param.base, in, out).start();
    EXPECT_EQ(out.str(), param.out);
    EXPECT_EQ(queue.saved, param.saved);
}

const std::string low = importancePrompt("Low");
const std::string middle = importancePrompt("Middle");
const std::string high = importancePrompt("High");
// An invalid importance is not asked for again: with base Low, "a" then "high" prints this notice,
// queues "Low a" and goes on to the next message prompt.
const std::string wrongForLow = invalidImportance + defaulted("Low");
const std::string wrongForMiddle = invalidImportance + defaulted("Middle");

// The base does not follow the last choice: after "first" is queued as High, the next prompt still
// offers Middle. Names must match exactly, so "High\r" falls back to the base, and "!quit" at this
// prompt is just another invalid name.
INSTANTIATE_TEST_SUITE_P(
    Importance, UserInputTest,
    testing::ValuesIn(std::vector<DialogueCase>{
        {"EachLevelInOrder",
         ISaver::Middle,
         "first\nHigh\nsecond\nLow\nthird\nMiddle\n!quit\n",
         messagePrompt + middle + messagePrompt + middle + messagePrompt + middle + messagePrompt,
         {"High first", "Low second", "Middle third"}},
        {"EmptyTakesTheBase",
         ISaver::High,
         "note\n\n!quit\n",
         messagePrompt + high + messagePrompt,
         {"High note"}},
        {"LowerCaseIsInvalid",
         ISaver::Low,
         "a\nhigh\n!quit\n",
         messagePrompt + low + wrongForLow + messagePrompt,
         {"Low a"}},
        {"BlanksAreInvalid",
         ISaver::Middle,
         "a\n   \n!quit\n",
         messagePrompt + middle + wrongForMiddle + messagePrompt,
         {"Middle a"}},
        {"CarriageReturnIsPartOfTheLine",
         ISaver::Low,
         "a\nHigh\r\n!quit\n",
         messagePrompt + low + wrongForLow + messagePrompt,
         {"Low a"}},
        {"QuitWordIsAnInvalidImportance",
         ISaver::Middle,
         "a\n!quit\nb\nHigh\n!quit\n",
         messagePrompt + middle + wrongForMiddle + messagePrompt + middle + messagePrompt,
         {"Middle a", "High b"}},
    }),
    [](const auto& info) { return info.param.name; });

// Only a line that is exactly "!quit" ends the dialogue. In "!quit \n\n!quit\n" the first line is
// a message because of its trailing blank, the empty line gives it Middle, and the third line
// quits. An empty message is queued too, which leaves "High " with nothing after the separator.
INSTANTIATE_TEST_SUITE_P(Message, UserInputTest,
                         testing::ValuesIn(std::vector<DialogueCase>{
                             {"EmptyIsQueued",
                              ISaver::Middle,
                              "\nHigh\n!quit\n",
                              messagePrompt + middle + messagePrompt,
                              {"High "}},
                             {"QuitWordWithABlankIsAMessage",
                              ISaver::Middle,
                              "!quit \n\n!quit\n",
                              messagePrompt + middle + messagePrompt,
                              {"Middle !quit "}},
                             {"QuitWordInCapitalsIsAMessage",
                              ISaver::Middle,
                              "!QUIT\n\n!quit\n",
                              messagePrompt + middle + messagePrompt,
                              {"Middle !QUIT"}},
                             {"QuitWordWithCarriageReturnIsAMessage",
                              ISaver::Middle,
                              "!quit\r\n\n!quit\n",
                              messagePrompt + middle + messagePrompt,
                              {"Middle !quit\r"}},
                             {"LinesAfterTheQuitWordAreIgnored",
                              ISaver::Middle,
                              "!quit\nlater\nHigh\n",
                              messagePrompt,
                              {}},
                         }),
                         [](const auto& info) { return info.param.name; });

// Input that simply ends is a quit: what was typed is queued, and nothing is invented.
INSTANTIATE_TEST_SUITE_P(
    EndOfInput, UserInputTest,
    testing::ValuesIn(std::vector<DialogueCase>{
        {"Empty", ISaver::Middle, "", messagePrompt, {}},
        {"AfterAWholeMessage",
         ISaver::Middle,
         "a\nHigh\n",
         messagePrompt + middle + messagePrompt,
         {"High a"}},
        {"AtTheImportancePrompt", ISaver::Low, "a\n", messagePrompt + low, {"Low a"}},
        {"InTheMessageLine", ISaver::Low, "a", messagePrompt + low, {"Low a"}},
        {"InTheImportanceLine",
         ISaver::Middle,
         "a\nHigh",
         messagePrompt + middle + messagePrompt,
         {"High a"}},
        {"InAnInvalidImportanceLine",
         ISaver::Middle,
         "a\nhigh",
         messagePrompt + middle + wrongForMiddle + messagePrompt,
         {"Middle a"}},
    }),
    [](const auto& info) { return info.param.name; });

} // namespace
