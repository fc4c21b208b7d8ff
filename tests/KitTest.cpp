// UTF-8 to wide characters and back, as the line editor hands text to libedit.
#include "Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    std::wstring wide;
};

// GoogleTest calls this to show a failing case by name.
void PrintTo(const Utf8Case& test, std::ostream* os)
{
    *os << test.name;
}

class Utf8RoundTrip : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8RoundTrip, DecodesAndGivesTheSameBytesBack)
{
    EXPECT_EQ(Utf8::widen(GetParam().bytes), GetParam().wide);
    EXPECT_EQ(Utf8::narrow(GetParam().wide), GetParam().bytes);
}

// A byte outside valid UTF-8 becomes 0xdc00 plus its value, so e9 gives 0xdce9. An encoded
// surrogate has to be split into escaped bytes as well: decoded whole, ed b2 80 would give 0xdc80,
// the same as a stray 80, and the original bytes could not be restored.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8RoundTrip,
    ::testing::Values(Utf8Case{"Ascii", "plain text", L"plain text"},
                      Utf8Case{"EachLength", "\x24\xc2\xa2\xe2\x82\xac\xf0\x9f\x98\x80",
                               L"\u0024\u00a2\u20ac\U0001f600"},
                      Utf8Case{"LatinOneByte", "caf\xe9", L"caf\xdce9"},
                      Utf8Case{"StrayContinuation", "a\x80z", L"a\xdc80z"},
                      Utf8Case{"OverlongSlash", "\xc0\xaf", L"\xdcc0\xdcaf"},
                      Utf8Case{"EncodedSurrogate", "\xed\xa0\x80", L"\xdced\xdca0\xdc80"},
                      Utf8Case{"BeyondUnicode", "\xf4\x90\x80\x80", L"\xdcf4\xdc90\xdc80\xdc80"},
                      Utf8Case{"CutAtTheEnd", "ok\xe2\x82", L"ok\xdce2\xdc82"},
                      Utf8Case{"LeadWithoutItsBytes", "\xe2x", L"\xdce2x"}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

TEST(Utf8Test, AnUnfinishedSequenceWaitsForMoreUnlessTheTextIsComplete)
{
    const std::string cut = "\xe2\x82";
    std::size_t offset = 0;
    wchar_t character = 0;
    // False leaves offset in place, so that decoding can start again at the lead byte once more
    // bytes are appended.
    EXPECT_FALSE(Utf8::decode(cut, offset, false, character));
    EXPECT_EQ(offset, 0U);

    const std::string whole = cut + "\xac";
    EXPECT_TRUE(Utf8::decode(whole, offset, false, character));
    EXPECT_EQ(character, L'\u20ac');
    EXPECT_EQ(offset, 3U);

    offset = 0;
    // With the text complete, only the lead byte e2 is escaped and offset moves by one; 82 is left
    // for the next call.
    EXPECT_TRUE(Utf8::decode(cut, offset, true, character));
    EXPECT_EQ(character, L'\xdce2');
    EXPECT_EQ(offset, 1U);
}

} // namespace
