// The escape of a message for a log that people read in a terminal, as the default saver
// writes it: where UTF-8 stops being valid, every byte at every place around the sixteen-byte
// blocks, and the comparison that tells a retry from another message.
#include "savers/file/Escape.h"
#include "tests/support/LogText.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using savers::file::escapesTo;
using savers::file::escapeText;
using savers::file::keptAsIs;

class EscapeText : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeText, WritesTheTextSafelyAndDecodesBack)
{
    EXPECT_EQ(escapeText(GetParam().text), GetParam().written);
    EXPECT_EQ(decodeText(GetParam().written), GetParam().text);
    EXPECT_EQ(keptAsIs(GetParam().text), GetParam().written == GetParam().text);
}

// The awkward texts a user can type are in the end-to-end table, the edges of well-formed
// UTF-8 in the kit's sequence table; these are what the escape adds: each byte of an
// ill-formed part on its own, the text after it judged afresh, and the one control a line
// of input cannot hold.
INSTANTIATE_TEST_SUITE_P(Cases, EscapeText,
                         ::testing::ValuesIn(std::vector<EscapeCase>{
                             {"Newline", "a\nb", "a\\x0ab"},
                             {"LastC1AndFirstPrintable", "\xc2\x9f\xc2\xa0", "\\xc2\\x9f\xc2\xa0"},
                             {"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                             {"LastCodePoint", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
                             {"CutShortAtTheEnd", "a\xf0\x9f\x98", "a\\xf0\\x9f\\x98"},
                             {"CutShortBeforeText", "\xe2\x82z", "\\xe2\\x82z"},
                             {"LoneContinuationAfterValid", "\xc3\xa9\xa9", "\xc3\xa9\\xa9"},
                         }),
                         [](const auto& info) { return info.param.name; });

// What the escape makes of one byte between plain letters, by the rule alone.
std::string escapedAlone(unsigned char byte)
{
    const unsigned char firstPrintable = 0x20;
    const unsigned char del = 0x7f;
    std::string written;
    if (byte == '\\') {
        written = "\\\\";
    } else if (byte >= firstPrintable && byte < del) {
        written += static_cast<char>(byte);
    } else {
        std::array<char, sizeof "\\xhh"> hex{};
        std::snprintf(hex.data(), hex.size(), "\\x%02x", byte);
        written = hex.data();
    }
    return written;
}

// What is wrong with the escape of text, whose escaped form is expected: "" when nothing is.
std::string faultOf(const std::string& text, const std::string& expected)
{
    const std::string prefix = "2026-12-22 10:00:00.000 Low ";
    const std::string line = escapeText(text, prefix, "\n");
    if (escapeText(text) != expected) {
        return "escaped as \"" + escapeText(text) + "\"";
    }
    if (line != prefix + expected + "\n") {
        return "the line is \"" + line + "\"";
    }
    if (line.capacity() != line.size()) {
        return "the line's block holds " + std::to_string(line.capacity()) + " bytes for " +
               std::to_string(line.size());
    }
    if (!escapesTo(text, expected)) {
        return "not the text of its own escape";
    }
    // The saver writes a text it judges kept as it is straight from the caller's block.
    if (keptAsIs(text) != (text == expected)) {
        return std::string("judged ") + (keptAsIs(text) ? "" : "not ") + "kept as it is";
    }
    return "";
}

// Plain ASCII is taken sixteen bytes at a time, and at the start of a text sixty-four: every
// byte value, at every place in and around such blocks, must still be found, and the line built
// around the text is one block of its exact size. The comparison, and the check that the text needs
// no escape, walk the same way.
TEST(EscapeAmongPlainText, FindsEveryByteAtEveryPlace)
{
    // Longer than two runs of four blocks, as the start of a message is taken, and not a
    // whole number of blocks.
    const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    const std::string plain = letters + letters + letters + "EFG";
    const int byteValues = 256;
    for (int value = 0; value < byteValues; ++value) {
        const auto byte = static_cast<unsigned char>(value);
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            std::string text = plain;
            text.insert(at, 1, static_cast<char>(byte));
            const std::string expected =
                plain.substr(0, at) + escapedAlone(byte) + plain.substr(at);
            ASSERT_EQ(faultOf(text, expected), "") << "byte " << value << " at " << at;
        }
    }
}

struct ComparisonCase {
    std::string name;
    std::string text;
    std::string escaped;
    bool same;
};

void PrintTo(const ComparisonCase& param, std::ostream* out)
{
    *out << param.name;
}

class EscapesTo : public ::testing::TestWithParam<ComparisonCase> {};

// A retry is told from another message by this comparison: only the text that was escaped
// may pass.
TEST_P(EscapesTo, IsTrueForTheEscapedTextAlone)
{
    EXPECT_EQ(escapesTo(GetParam().text, GetParam().escaped), GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(Cases, EscapesTo,
                         ::testing::ValuesIn(std::vector<ComparisonCase>{
                             {"Same", "a\tb\\c \xc3\xa9", "a\\x09b\\\\c \xc3\xa9", true},
                             {"BothEmpty", "", "", true},
                             {"LastByteDiffers", "a\tb", "a\\x09c", false},
                             {"EscapeDiffers", "a\tb", "a\\x0ab", false},
                             {"TextIsShorter", "a\tb", "a\\x09bc", false},
                             {"TextIsLonger", "a\tbc", "a\\x09b", false},
                             {"TextIsTheEscapedForm", "a\\x09b", "a\\x09b", false},
                             {"EmptyText", "", "a", false},
                         }),
                         [](const auto& info) { return info.param.name; });

} // namespace
