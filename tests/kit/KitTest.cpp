// The kit that the program and the savers share: UTF-8 by the Unicode standard's table, the
// wide characters the line editor hands to libedit, the owned descriptor and the time of a
// line.
#include "kit/CString.h"
#include "kit/Fd.h"
#include "kit/MessageId.h"
#include "kit/TimeText.h"
#include "kit/Utf8.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- What the bytes at the start of a text are ----

struct SequenceCase {
    const char* name;
    std::string bytes;
    Utf8::Form form;
    std::size_t length;
};

void PrintTo(const SequenceCase& test, std::ostream* os)
{
    *os << test.name;
}

class Utf8Sequence : public ::testing::TestWithParam<SequenceCase> {};

// The replacement of the syslog saver counts on the length of an ill-formed part, the escape
// of the file saver and the SQLite saver's choice of TEXT on validLength, the line editor on
// Unfinished: all must agree.
TEST_P(Utf8Sequence, IsJudgedByTheStandardsTable)
{
    const SequenceCase& test = GetParam();
    const Utf8::Sequence sequence = Utf8::sequenceAt(test.bytes, 0);
    EXPECT_EQ(sequence.form, test.form);
    EXPECT_EQ(sequence.length, test.length);
    const bool valid = test.form == Utf8::Form::Valid;
    EXPECT_EQ(Utf8::validLength(test.bytes, 0), valid ? test.length : 0);
    EXPECT_EQ(Utf8::isValid(test.bytes.substr(0, test.length)), valid);
}

using Utf8::Form;

INSTANTIATE_TEST_SUITE_P(
    Edges, Utf8Sequence,
    ::testing::Values(SequenceCase{"Nul", std::string(1, '\0'), Form::Valid, 1},
                      SequenceCase{"LastAscii", "\x7f", Form::Valid, 1},
                      SequenceCase{"FirstTwoBytes", "\xc2\x80", Form::Valid, 2},
                      SequenceCase{"LastTwoBytes", "\xdf\xbf", Form::Valid, 2},
                      SequenceCase{"FirstThreeBytes", "\xe0\xa0\x80", Form::Valid, 3},
                      SequenceCase{"LastBeforeSurrogates", "\xed\x9f\xbf", Form::Valid, 3},
                      SequenceCase{"FirstAfterSurrogates", "\xee\x80\x80", Form::Valid, 3},
                      SequenceCase{"FirstFourBytes", "\xf0\x90\x80\x80", Form::Valid, 4},
                      SequenceCase{"LastCodePoint", "\xf4\x8f\xbf\xbf", Form::Valid, 4},
                      SequenceCase{"OnlyTheFirstCharacter", "\xc3\xa9z", Form::Valid, 2},
                      SequenceCase{"StrayContinuation", "\x80z", Form::Invalid, 1},
                      SequenceCase{"OverlongTwoBytes", "\xc1\xbf", Form::Invalid, 1},
                      SequenceCase{"OverlongThreeBytes", "\xe0\x9f\xbf", Form::Invalid, 1},
                      SequenceCase{"OverlongFourBytes", "\xf0\x8f\xbf\xbf", Form::Invalid, 1},
                      SequenceCase{"Surrogate", "\xed\xa0\x80", Form::Invalid, 1},
                      SequenceCase{"PastLastCodePoint", "\xf4\x90\x80\x80", Form::Invalid, 1},
                      SequenceCase{"NoSuchLeadByte", "\xf5\x80\x80\x80", Form::Invalid, 1},
                      SequenceCase{"LastByte", "\xff", Form::Invalid, 1},
                      SequenceCase{"ThirdByteIsNoContinuation", "\xe2\x82z", Form::Invalid, 2},
                      SequenceCase{"FourthByteIsNoContinuation", "\xf0\x9f\x98z", Form::Invalid, 3},
                      SequenceCase{"LeadAtTheEnd", "\xc3", Form::Unfinished, 1},
                      SequenceCase{"CutAfterTwoOfThree", "\xe2\x82", Form::Unfinished, 2},
                      SequenceCase{"CutAfterThreeOfFour", "\xf0\x9f\x98", Form::Unfinished, 3},
                      SequenceCase{"CutAfterABadSecondByte", "\xe0\x80", Form::Invalid, 1}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) {
        return std::string(info.param.name);
    });

TEST(Utf8Valid, JudgesEveryCharacterOfTheText)
{
    EXPECT_TRUE(Utf8::isValid(""));
    EXPECT_TRUE(Utf8::isValid("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z"));
    EXPECT_FALSE(Utf8::isValid("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98z"));
}

// ---- Wide characters and back, as the line editor hands text to libedit ----

struct WideCase {
    const char* name;
    std::string bytes;
    std::wstring wide;
};

void PrintTo(const WideCase& test, std::ostream* os)
{
    *os << test.name;
}

class Utf8RoundTrip : public ::testing::TestWithParam<WideCase> {};

TEST_P(Utf8RoundTrip, DecodesAndGivesTheSameBytesBack)
{
    EXPECT_EQ(Utf8::widen(GetParam().bytes), GetParam().wide);
    EXPECT_EQ(Utf8::narrow(GetParam().wide), GetParam().bytes);
}

// Each byte of an ill-formed part is kept on its own, whatever the part's length.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8RoundTrip,
    ::testing::Values(WideCase{"Ascii", "plain text", L"plain text"},
                      WideCase{"EachLength", "\x24\xc2\xa2\xe2\x82\xac\xf0\x9f\x98\x80",
                               L"\u0024\u00a2\u20ac\U0001f600"},
                      WideCase{"LatinOneByte", "caf\xe9", L"caf\xdce9"},
                      WideCase{"StrayContinuation", "a\x80z", L"a\xdc80z"},
                      WideCase{"EncodedSurrogate", "\xed\xa0\x80", L"\xdced\xdca0\xdc80"},
                      WideCase{"CutAtTheEnd", "ok\xe2\x82", L"ok\xdce2\xdc82"},
                      WideCase{"LeadWithoutItsBytes", "\xe2x", L"\xdce2x"}),
    [](const ::testing::TestParamInfo<WideCase>& info) { return std::string(info.param.name); });

TEST(Utf8Decode, AnUnfinishedSequenceWaitsForMoreUnlessTheTextIsComplete)
{
    const std::string cut = "\xe2\x82";
    std::size_t offset = 0;
    wchar_t character = 0;
    EXPECT_FALSE(Utf8::decode(cut, offset, false, character));
    EXPECT_EQ(offset, 0U);

    const std::string whole = cut + "\xac";
    EXPECT_TRUE(Utf8::decode(whole, offset, false, character));
    EXPECT_EQ(character, L'\u20ac');
    EXPECT_EQ(offset, 3U);

    offset = 0;
    EXPECT_TRUE(Utf8::decode(cut, offset, true, character));
    EXPECT_EQ(character, L'\xdce2');
    EXPECT_EQ(offset, 1U);
}

// A start that no more bytes can make well-formed is kept as a byte at once.
TEST(Utf8Decode, AnIllFormedStartDoesNotWait)
{
    const std::string overlong = "\xe0\x80";
    std::size_t offset = 0;
    wchar_t character = 0;
    EXPECT_TRUE(Utf8::decode(overlong, offset, false, character));
    EXPECT_EQ(character, L'\xdce0');
    EXPECT_EQ(offset, 1U);
}

// ---- The owned descriptor ----

bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(Fd, ClosesWhatItOwnsOnceAndHandsItOnWhenMoved)
{
    int raw = -1;
    {
        kit::Fd first(open("/dev/null", O_RDONLY | O_CLOEXEC));
        raw = first.get();
        ASSERT_GE(raw, 0);
        kit::Fd second(std::move(first));
        EXPECT_EQ(first.get(), -1); // NOLINT(bugprone-use-after-move): moved from on purpose
        EXPECT_EQ(second.get(), raw);
        kit::Fd third;
        third = std::move(second);
        EXPECT_TRUE(isOpen(raw));
        third = kit::Fd();
        EXPECT_FALSE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));
}

} // namespace

// ---- The hand-over to a C interface, and a NUL in an error line ----

TEST(CString, RefusesATextThatANulWouldShortenAndQuotesTheNulVisibly)
{
    const std::string plain = "ca.pem";
    EXPECT_EQ(kit::cString(plain, "the file"), plain.c_str());
    const std::string cut("ca.pem\0.txt", 11);
    try {
        kit::cString(cut, "the file");
        FAIL() << "a text with a NUL was handed on";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "the file \"ca.pem\\x00.txt\" holds a NUL byte (\\x00)");
    }
    EXPECT_EQ(kit::quoted(std::string("a\0b", 3)), "\"a\\x00b\"");
}

// What would drive a terminal or start a line of its own is shown by value; characters stay.
TEST(CString, EscapesControlsAndBytesThatAreNoUtf8InOutsideText)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"evil\x1b[31mRED\x1b[0m", "evil\\x1b[31mRED\\x1b[0m"},
        {"one\ntwo\r\x07\t", R"(one\x0atwo\x0d\x07\x09)"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xC2\x85 \xC2\x9B", "c1 \\u0085 \\u009b"},
        {"gr\xC3\xBC\xC3\x9F \xE2\x80\xA6 \xC2\xA0", "gr\xC3\xBC\xC3\x9F \xE2\x80\xA6 \xC2\xA0"},
        {"latin1 \xE9 cut \xE2\x80", R"(latin1 \xe9 cut \xe2\x80)"},
        {"", ""},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(kit::escaped(text), shown) << text;
    }
}

// ---- A message's identifier ----

TEST(MessageId, IsAVersion7UuidWhoseOrderIsTheOrderOfMaking)
{
    kit::MessageIdSource source;
    const auto now =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600123));
    const kit::MessageId first = source.next(now);
    const std::string text = first.text();
    ASSERT_EQ(text.size(), 36U);
    EXPECT_EQ(text.substr(0, 13), "019b76da-a87b") << "48 bits of Unix milliseconds";
    EXPECT_EQ(text[14], '7') << "version 7";
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << "RFC 9562's variant";
    EXPECT_EQ(kit::MessageId::parse(text), first);
    EXPECT_EQ(first.binary().size(), 16U);

    // Within one millisecond, when the clock steps back, and past the counter's 4096 values:
    // always later than the one before.
    kit::MessageId previous = first;
    for (int i = 0; i < 5000; ++i) {
        const kit::MessageId made = source.next(i % 2 == 0 ? now : now - std::chrono::seconds(1));
        EXPECT_LT(previous, made) << "identifier " << i;
        EXPECT_LT(previous.text(), made.text()) << "identifier " << i << " as text";
        previous = made;
    }
    EXPECT_THROW(kit::MessageId::parse("019b76da-a87b-7000-8000-00000000000g"), std::runtime_error);
    EXPECT_THROW(kit::MessageId::parse("not an id"), std::runtime_error);
}

// ---- The time of a line ----

// A moment before 1970 is in the second before it, its fraction counting up from there (the
// NATS saver's Time header showed "1686-08-16 22:20:38.-72").
TEST(TimeText, ShowsMomentsOnBothSidesOfTheEpoch)
{
    const std::vector<std::pair<long long, std::string>> cases = {
        {0, "1970-01-01 00:00:00.000"},
        {1767225600123, "2026-01-01 00:00:00.123"},
        {-1, "1969-12-31 23:59:59.999"},
        {-1500, "1969-12-31 23:59:58.500"},
        {-8942405961072, "1686-08-16 22:20:38.928"},
    };
    for (const auto& [millis, text] : cases) {
        EXPECT_EQ(
            kit::timeText(std::chrono::system_clock::time_point(std::chrono::milliseconds(millis)),
                          kit::Zone::Utc),
            text)
            << millis << " ms";
    }
}
