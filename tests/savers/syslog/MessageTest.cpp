// The message as it goes on the wire: the header of each format, the text's UTF-8 repair, and
// its parts.
#include "include/app/ISaver.h"
#include "savers/syslog/message/MessageFormat.h"
#include "savers/syslog/message/MessageText.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using savers::syslog::message::MessageFormat;
using savers::syslog::message::splitIntoParts;
using savers::syslog::message::validUtf8;

// --- the header ----------------------------------------------------------------------------

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a date's fields, in writing order
MessageFormat::Moment moment(int year, int month, int day, int hour, int minute, int second,
                             long microseconds, long offset)
{
    MessageFormat::Moment result;
    // The tm structure counts years from 1900 and months from 0, so December 2026 is stored as 126
    // and 11, and the year 999 as -901.
    result.local.tm_year = year - 1900;
    result.local.tm_mon = month - 1;
    result.local.tm_mday = day;
    result.local.tm_hour = hour;
    result.local.tm_min = minute;
    result.local.tm_sec = second;
    // Seconds east of UTC, negative to the west: 3600 is +01:00 and -16200 is -04:30.
    result.local.tm_gmtoff = offset;
    // Kept beside the tm structure, which has no field finer than a second.
    result.microseconds = microseconds;
    return result;
}

struct HeaderCase {
    MessageFormat::Style style;
    ISaver::ImportanceMessage importance;
    MessageFormat::Moment at;
    // The complete header up to and including its last blank, so a change in spacing fails as
    // well.
    std::string header;
};

void PrintTo(const HeaderCase& testCase, std::ostream* out)
{
    *out << testCase.header;
}

class Header : public testing::TestWithParam<HeaderCase> {};

TEST_P(Header, ShowsSeverityTimeHostAppAndProcess)
{
    const HeaderCase& expected = GetParam();
    // The name and process number are fixed here, so the expected headers do not depend on the
    // machine or the run.
    const MessageFormat format(expected.style, "box-1.example.org", 4242);
    EXPECT_EQ(format.header(expected.importance, expected.at), expected.header);
}

using Style = MessageFormat::Style;

// Fractions are padded to six digits, 123 becoming .000123, and offsets keep their minutes, 20700
// seconds being +05:45. A leap second is shown as 60 and not carried into the next minute. The
// local rows drop the fraction and the offset altogether.
INSTANTIATE_TEST_SUITE_P(
    Formats, Header,
    testing::Values(
        // Facility user (1) times 8, plus severity: Low 6, Middle 5, High 4.
        HeaderCase{Style::Rfc5424, ISaver::Low, moment(2026, 12, 22, 18, 30, 0, 123, 3600),
                   "<14>1 2026-12-22T18:30:00.000123+01:00 box-1.example.org app 4242 - - "},
        HeaderCase{Style::Rfc5424, ISaver::Middle, moment(2026, 1, 2, 3, 4, 5, 999999, -16200),
                   "<13>1 2026-01-02T03:04:05.999999-04:30 box-1.example.org app 4242 - - "},
        HeaderCase{Style::Rfc5424, ISaver::High, moment(2027, 6, 30, 23, 59, 60, 0, 0),
                   "<12>1 2027-06-30T23:59:60.000000+00:00 box-1.example.org app 4242 - - "},
        HeaderCase{Style::Rfc5424, ISaver::High, moment(2026, 3, 1, 0, 0, 0, 500000, 20700),
                   "<12>1 2026-03-01T00:00:00.500000+05:45 box-1.example.org app 4242 - - "},
        // The years at the ends of four digits, and one past them, which takes more.
        HeaderCase{Style::Rfc5424, ISaver::Low, moment(999, 2, 3, 4, 5, 6, 7, -43200),
                   "<14>1 0999-02-03T04:05:06.000007-12:00 box-1.example.org app 4242 - - "},
        HeaderCase{Style::Rfc5424, ISaver::Low, moment(9999, 12, 31, 23, 59, 59, 999999, 50400),
                   "<14>1 9999-12-31T23:59:59.999999+14:00 box-1.example.org app 4242 - - "},
        HeaderCase{Style::Rfc5424, ISaver::Low, moment(10000, 1, 1, 0, 0, 0, 0, 0),
                   "<14>1 10000-01-01T00:00:00.000000+00:00 box-1.example.org app 4242 - - "},
        // The local format: English month, day padded with a blank, no year, no host.
        HeaderCase{Style::Local, ISaver::Low, moment(2026, 1, 5, 7, 8, 9, 1, 3600),
                   "<14>Jan  5 07:08:09 app[4242]: "},
        HeaderCase{Style::Local, ISaver::Middle, moment(2026, 12, 22, 18, 30, 0, 0, 0),
                   "<13>Dec 22 18:30:00 app[4242]: "},
        HeaderCase{Style::Local, ISaver::High, moment(2026, 7, 14, 12, 0, 0, 0, -3600),
                   "<12>Jul 14 12:00:00 app[4242]: "}));

// The identifier and the first attempt's time as RFC 5424 structured data, where the format
// has an SD-ID and the message an identifier; never in the traditional format.
TEST(Header, CarriesTheIdentifierAndFirstAttemptAsStructuredData)
{
    // A fixed identifier, so that the expected text can be written out in full.
    const kit::MessageId identifier = kit::MessageId::parse("01890a5d-ac96-774b-bcce-b302099a8057");
    const MessageFormat::Moment at = moment(2026, 12, 22, 18, 30, 0, 123, 3600);
    const std::string sdId = MessageFormat::structuredDataId("32473");
    EXPECT_EQ(sdId, "msg@32473");
    // The only format in this test that can carry the data: it has both the RFC 5424 style and an
    // SD-ID. The checks that follow take away one condition at a time.
    const MessageFormat network(Style::Rfc5424, "box", 4242, 1, "app", sdId);
    // The moment appears twice, once as the header's own time and once as first, because a single
    // moment is passed in.
    EXPECT_EQ(network.header(ISaver::Low, at, identifier),
              "<14>1 2026-12-22T18:30:00.000123+01:00 box app 4242 - [msg@32473 "
              "id=\"01890a5d-ac96-774b-bcce-b302099a8057\" "
              "first=\"2026-12-22T18:30:00.000123+01:00\"] ");
    // A spooled message keeps it in another run's format.
    EXPECT_EQ(network.from(7, "other").header(ISaver::Low, at, identifier),
              "<14>1 2026-12-22T18:30:00.000123+01:00 other app 7 - [msg@32473 "
              "id=\"01890a5d-ac96-774b-bcce-b302099a8057\" "
              "first=\"2026-12-22T18:30:00.000123+01:00\"] ");
    // No identifier is given, so the structured data shrinks to a dash. The field must not vanish,
    // since a reader finds the header's fields by position.
    EXPECT_EQ(network.header(ISaver::Low, at),
              "<14>1 2026-12-22T18:30:00.000123+01:00 box app 4242 - - ");
    // An identifier but no SD-ID: there is no name to file it under, so the dash stands here too.
    EXPECT_EQ(MessageFormat(Style::Rfc5424, "box", 4242).header(ISaver::Low, at, identifier),
              "<14>1 2026-12-22T18:30:00.000123+01:00 box app 4242 - - ");
    // The local style has no place for structured data, so both the SD-ID and the identifier are
    // left out.
    EXPECT_EQ(MessageFormat(Style::Local, "box", 4242, 1, "app", sdId)
                  .header(ISaver::Low, at, identifier),
              "<14>Dec 22 18:30:00 app[4242]: ");
}

TEST(Header, TakesTheLocalOffsetOfTheMoment)
{
    // Read once and used for both conversions. Two readings could fall on either side of an hour
    // or a clock change and make the comparison fail by chance.
    const auto now = std::chrono::system_clock::now();
    const MessageFormat::Moment at = MessageFormat::Moment::at(now);
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    // Fills a structure owned by the caller, unlike localtime, whose shared result another call
    // may overwrite.
    localtime_r(&seconds, &local);
    EXPECT_EQ(at.local.tm_gmtoff, local.tm_gmtoff);
    EXPECT_EQ(at.local.tm_hour, local.tm_hour);
    // The bounds, 0 up to but not including 1000000, are what lets the value fit the six digits of
    // the header.
    EXPECT_GE(at.microseconds, 0);
    EXPECT_LT(at.microseconds, 1000000);
}

TEST(Header, RejectsAnImportanceOutOfRange)
{
    // The cast makes a value that severity has to refuse by throwing. A header with a made-up
    // priority would otherwise go out unnoticed.
    EXPECT_THROW(MessageFormat::severity(static_cast<ISaver::ImportanceMessage>(3)),
                 std::runtime_error);
}

TEST(Header, MachineNameIsOneWordOfPrintableAscii)
{
    // The real name differs from machine to machine, so only its properties are checked: not
    // empty, at most 255 bytes, and no character that could break up the header.
    const std::string name = MessageFormat::machineName();
    ASSERT_FALSE(name.empty());
    EXPECT_LE(name.size(), 255U);
    for (const char letter : name) {
        // Excludes the blank, which would end the host field early and shift the ones behind it.
        // Bytes from 0x80 up fail as well: as signed characters they lie below the blank, as
        // unsigned ones above the tilde.
        EXPECT_TRUE(letter > ' ' && letter <= '~') << name;
    }
}

// --- UTF-8 -----------------------------------------------------------------------------------

const std::string fffd = "\xEF\xBF\xBD";

struct Utf8Case {
    std::string name;
    std::string text;
    // The expected result, equal to the text wherever that is already well formed.
    std::string valid;
};

void PrintTo(const Utf8Case& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class Utf8 : public testing::TestWithParam<Utf8Case> {};

// Where a part ends is the kit's (its sequence table); this is what the replacement adds: one
// U+FFFD for each part, whatever its length, and everything valid kept, controls included.
TEST_P(Utf8, ReplacesEachIllFormedPartOnce)
{
    EXPECT_EQ(validUtf8(GetParam().text), GetParam().valid);
}

// The number of marks follows the ill-formed parts and not the bytes: E2 82 is one cut-off
// character and gives one mark, while 80 cannot follow E0, so each byte of E0 80 AF gets its own.
// The row with a zero byte passes an explicit length, because a plain literal would stop there.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8,
    testing::Values(Utf8Case{"ascii", "disk almost full", "disk almost full"},
                    Utf8Case{"empty", "", ""},
                    Utf8Case{"multibyte", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
                             "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
                    Utf8Case{"controls_kept", std::string("a\tb\0c", 5), std::string("a\tb\0c", 5)},
                    Utf8Case{"latin1", "caf\xE9!", "caf" + fffd + "!"},
                    Utf8Case{"stray_continuation", "\x80x", fffd + "x"},
                    Utf8Case{"two_bad_bytes", "\xFF\xFE", fffd + fffd},
                    Utf8Case{"truncated_at_end", "a\xC3", "a" + fffd},
                    Utf8Case{"truncated_three", "\xE2\x82x", fffd + "x"},
                    Utf8Case{"overlong_three", "\xE0\x80\xAF", fffd + fffd + fffd}),
    [](const testing::TestParamInfo<Utf8Case>& info) { return info.param.name; });

// --- parts ---------------------------------------------------------------------------------

struct SplitCase {
    std::string name;
    std::string text;
    // Counted in bytes, marker included. Text that fits gets no marker at all.
    std::size_t limit;
    std::vector<std::string> parts;
};

void PrintTo(const SplitCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class Split : public testing::TestWithParam<SplitCase> {};

TEST_P(Split, CutsBetweenCharactersAndMarksEachPart)
{
    EXPECT_EQ(splitIntoParts(GetParam().text, GetParam().limit), GetParam().parts);
}

// The parts expected for 100 letters at a limit of 17. The widest marker, "[part 10/25] ", has 13
// bytes and leaves 4, and 100 / 4 gives 25 parts.
std::vector<std::string> twentyFiveParts()
{
    std::vector<std::string> parts;
    for (int place = 1; place <= 25; ++place) {
        // Places 1 to 9 have a marker one byte shorter but still carry four letters: the room is
        // measured by the widest marker and is the same for every part.
        parts.push_back("[part " + std::to_string(place) + "/25] xxxx");
    }
    return parts;
}

// A one-digit marker such as "[part 1/3] " takes 11 bytes. At a limit of 20 that leaves 9, so 26
// letters split into 9, 9 and 8. At 16 it leaves 5: "abc" is cut short because the four-byte
// letter behind it would make 7, and that letter then shares the next part with "d".
INSTANTIATE_TEST_SUITE_P(
    Texts, Split,
    testing::Values(
        SplitCase{"fits", "short", 10, {"short"}},
        SplitCase{"exactly_the_limit", "0123456789", 10, {"0123456789"}},
        SplitCase{"empty", "", 10, {""}},
        SplitCase{"three_parts",
                  "abcdefghijklmnopqrstuvwxyz",
                  20,
                  {"[part 1/3] abcdefghi", "[part 2/3] jklmnopqr", "[part 3/3] stuvwxyz"}},
        // Room for 5 bytes, but a 2-byte letter never straddles two parts.
        SplitCase{
            "never_inside_a_letter",
            "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4",
            16,
            {"[part 1/5] \xC3\xA4\xC3\xA4", "[part 2/5] \xC3\xA4\xC3\xA4",
             "[part 3/5] \xC3\xA4\xC3\xA4", "[part 4/5] \xC3\xA4\xC3\xA4",
             "[part 5/5] \xC3\xA4\xC3\xA4"}},
        SplitCase{"four_byte_letter",
                  "abc\xF0\x9F\x98\x80"
                  "defghijklm",
                  16,
                  {"[part 1/4] abc",
                   "[part 2/4] \xF0\x9F\x98\x80"
                   "d",
                   "[part 3/4] efghi", "[part 4/4] jklm"}},
        // 17 parts of 6 would need a two-digit count: the marker grows, the parts shrink.
        SplitCase{"count_needs_two_digits", std::string(100, 'x'), 17, twentyFiveParts()}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST(Split, LongMixedTextComesBackWholeInPartsWithinTheLimit)
{
    std::string text;
    while (text.size() < std::size_t{20} * 1024) {
        // The running size makes the lines differ, so a swapped or repeated stretch cannot pass
        // unseen. Letters of two and three bytes give the cuts something to split wrongly.
        text += "line " + std::to_string(text.size()) + " gr\xC3\xBC\xC3\x9F\xE2\x82\xAC ";
    }
    // Gives 8132 bytes, of which the marker takes 11. Two parts hold 16242 bytes of a text
    // slightly over 20480, so a third is needed and is enough.
    const std::size_t limit = 8192 - 60;
    const std::vector<std::string> parts = splitIntoParts(text, limit);
    // Fatal, because the markers built below have the count 3 written into them.
    ASSERT_EQ(parts.size(), 3U);
    std::string joined;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        const std::string marker = "[part " + std::to_string(index + 1) + "/3] ";
        EXPECT_LE(parts[index].size(), limit);
        // Also fatal: the marker is cut off by its length further down, which makes sense only if
        // the part really begins with it.
        ASSERT_EQ(parts[index].compare(0, marker.size(), marker), 0) << parts[index].substr(0, 20);
        // Repair leaves a text unchanged only where it is well formed, so a cut inside a letter
        // would show up as a difference.
        EXPECT_EQ(validUtf8(parts[index]), parts[index]) << "part " << index + 1;
        joined += parts[index].substr(marker.size());
    }
    // With the markers removed, equality proves that no byte was lost, doubled or moved at the
    // cuts.
    EXPECT_EQ(joined, text);
}

TEST(Split, RefusesALimitWithNoRoomForText)
{
    // A one-digit marker of 11 bytes would leave room for 1, which makes 40 parts. That count
    // needs markers of up to 13 bytes, more than the limit of 12, so no split exists and it must
    // throw.
    EXPECT_THROW(splitIntoParts(std::string(40, 'x'), 12), std::runtime_error);
}

} // namespace
