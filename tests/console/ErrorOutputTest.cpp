/*
 * Checks how ErrorOutput prepares an error line for a terminal of a given width: the text it would
 * show and the number of rows that text fills. Each ShownCase in the table at the end becomes a
 * test of its own, which builds a vt100 target, calls shown() and compares both results. Nothing
 * is written to a real terminal.
 */
#include "src/console/ErrorOutput.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

using namespace app; // the program's classes under test

namespace {

struct ShownCase {
    const char* name;
    std::string text;
    std::size_t columns;
    std::string shown;
    std::size_t rows;
};

// GoogleTest finds this by argument type and prints the name in failures instead of the raw bytes
// of the struct.
void PrintTo(const ShownCase& param, std::ostream* out)
{
    *out << param.name;
}

class ErrorOutputShown : public ::testing::TestWithParam<ShownCase> {};

// What a terminal gets of an error line: no control character reaches it raw, and the rows
// it takes are counted in display columns, not bytes.
TEST_P(ErrorOutputShown, EscapesControlsAndCountsColumns)
{
    const ErrorOutput terminal(ErrorOutput::Target::vt100);
    const ErrorOutput::Shown shown = terminal.shown(GetParam().text, GetParam().columns);
    EXPECT_EQ(shown.text, GetParam().shown);
    EXPECT_EQ(shown.rows, GetParam().rows);
}

const std::string wide = "\xe7\x95\x8c"; // U+754C, two columns, three bytes

// With 41 wide characters in 81 columns, 40 fill 80, and the last moves whole to row two rather
// than being split. Three tabs reach column 24, so 60 letters more end at 84 and need a second row
// of 80.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorOutputShown,
    ::testing::ValuesIn(std::vector<ShownCase>{
        {"Plain", "refused: a", 80, "refused: a", 1},
        {"FillsTheRowExactly", std::string(80, 'a'), 80, std::string(80, 'a'), 1},
        {"OneColumnMore", std::string(81, 'a'), 80, std::string(81, 'a'), 2},
        {"WideCharactersByColumns", repeat(wide, 50), 120, repeat(wide, 50), 1},
        {"WideCharacterWrapsWhole", repeat(wide, 41), 81, repeat(wide, 41), 2},
        {"AccentsTakeOneColumnEach", repeat("\xc3\xa9", 80), 80, repeat("\xc3\xa9", 80), 1},
        {"TabsGoToTheNextStop", "a\tb", 20, "a\tb", 1},
        {"TabsNeverWrap", std::string(12, '\t') + "x", 80, std::string(12, '\t') + "x", 1},
        {"TabsCountTheirColumns", "\t\t\t" + std::string(60, 'a'), 80,
         "\t\t\t" + std::string(60, 'a'), 2},
        {"EscapeSequence", "red \033[31mtext", 80, "red \\x1b[31mtext", 1},
        {"Newline", "two\nlines", 80, "two\\x0alines", 1},
        {"Delete", "a\x7f", 80, "a\\x7f", 1},
        {"C1Control",
         "a\xc2\x9b"
         "31m",
         80, "a\\u009b31m", 1},
        {"NotUtf8", "a\xff\xfe", 80, "a\\xff\\xfe", 1},
        {"CutShort", "a\xe7\x95", 80, "a\\xe7\\x95", 1},
        {"NullByte", std::string("a\0b", 3), 80, "a\\x00b", 1},
    }),
    [](const auto& info) { return info.param.name; });

} // namespace
