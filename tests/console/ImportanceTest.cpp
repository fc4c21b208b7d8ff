// ISaver.h comes first and alone: plug-in authors build against this header by itself.
#include "include/app/ISaver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using testing::StrEq;
using testing::ThrowsMessage;

// The plug-in sees the level as a 32-bit integer and deletes savers through this destructor.
static_assert(std::is_same_v<std::underlying_type_t<ISaver::ImportanceMessage>, std::int32_t>);
static_assert(std::has_virtual_destructor_v<ISaver>);

// Both texts are compared whole, so a change of wording in ISaver must be repeated here.
const char* const badText = "[ISaver::StringToImportanceMessage] Invalid importance value";
const char* const badValue = "[ISaver::ImportanceMessageToString] invalid value";

enum class Direction { Both, TextRejected, ValueRejected };

// TextRejected cases ignore value and ValueRejected cases ignore text; only Both uses the two as a
// pair.
struct Case {
    Direction direction;
    std::string text;
    std::int32_t value;
};

// Text must match exactly: other case, a blank at either end or a carriage return left from a CRLF
// line is refused. The values 3 and -1 lie just outside the valid range of 0 to 2.
const std::vector<Case> cases = {
    {Direction::Both, "Low", 0},           {Direction::Both, "Middle", 1},
    {Direction::Both, "High", 2},          {Direction::TextRejected, "low", 0},
    {Direction::TextRejected, "LOW", 0},   {Direction::TextRejected, "Medium", 0},
    {Direction::TextRejected, "High ", 0}, {Direction::TextRejected, " Low", 0},
    {Direction::TextRejected, "", 0},      {Direction::TextRejected, "High\r", 0},
    {Direction::ValueRejected, "", 3},     {Direction::ValueRejected, "", -1},
};

TEST(ImportanceTest, ConvertsExactlyTheThreeNamesAndValues)
{
    for (const Case& c : cases) {
        // All cases share one test body, so the trace tells which one failed; PrintToString quotes
        // the text and makes a trailing blank or "\r" visible.
        SCOPED_TRACE("text " + testing::PrintToString(c.text) + ", value " +
                     std::to_string(c.value));
        // The cast also yields levels that have no name, which the ValueRejected cases need.
        const auto level = static_cast<ISaver::ImportanceMessage>(c.value);
        switch (c.direction) {
        case Direction::Both:
            EXPECT_EQ(ISaver::StringToImportanceMessage(c.text), level);
            EXPECT_EQ(ISaver::ImportanceMessageToString(level), c.text);
            break;
        case Direction::TextRejected:
            // ThrowsMessage calls what it is given, so the conversion is wrapped in a lambda;
            // called directly, it would throw before the matcher could look.
            EXPECT_THAT([&] { ISaver::StringToImportanceMessage(c.text); },
                        ThrowsMessage<std::runtime_error>(StrEq(badText)));
            break;
        case Direction::ValueRejected:
            EXPECT_THAT([&] { ISaver::ImportanceMessageToString(level); },
                        ThrowsMessage<std::runtime_error>(StrEq(badValue)));
            break;
        }
    }
}

} // namespace
