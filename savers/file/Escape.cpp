#include "savers/file/Escape.h"

#include "kit/Utf8.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace savers::file {

namespace {

const unsigned char firstPrintable = 0x20;
const unsigned char del = 0x7f;
const unsigned char firstNonAscii = 0x80;
// U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
const unsigned char c1Lead = 0xc2;
const unsigned char c1End = 0xa0;
const unsigned int hexDigitBits = 4;
const unsigned int lowHexDigit = 0x0f;

unsigned char byteAt(const std::string& text, std::size_t index)
{
    return static_cast<unsigned char>(text[index]);
}

// The length of the sequence at start that stays as it is, or 0 when its first byte is
// escaped: a lone byte, or a C1 control, whose second byte is then taken on its own.
std::size_t keptSequenceLength(const std::string& text, std::size_t start)
{
    const std::size_t length = Utf8::validLength(text, start);
    const bool control =
        length == 2 && byteAt(text, start) == c1Lead && byteAt(text, start + 1) < c1End;
    return control ? 0 : length;
}

bool isPlainAscii(unsigned char byte)
{
    return byte >= firstPrintable && byte < del && byte != '\\';
}

// Sixteen bytes compared at once (GCC's and Clang's vector extension: SSE2 on x86-64, NEON on
// ARM). As signed bytes, everything from 0x80 up is below zero, so one "less than" finds the
// controls and all non-ASCII.
using Block = signed char __attribute__((vector_size(16)));
using Halves = std::array<std::uint64_t, 2>;
static_assert(sizeof(Block) == sizeof(Halves));

Block everyByte(unsigned char byte)
{
    return Block{} + static_cast<signed char>(byte);
}

bool hasOtherThanPlainAscii(const Block& block)
{
    const auto found = (block < everyByte(firstPrintable)) | (block == everyByte(del)) |
                       (block == everyByte('\\'));
    Halves halves{};
    std::memcpy(halves.data(), &found, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// The end of the plain ASCII that starts at start, sixteen bytes at a time where it can.
std::size_t plainAsciiEnd(const std::string& text, std::size_t start)
{
    std::size_t end = start;
    while (text.size() - end >= sizeof(Block)) {
        Block block{};
        std::memcpy(&block, text.data() + end, sizeof block);
        if (hasOtherThanPlainAscii(block)) {
            break;
        }
        end += sizeof block;
    }
    while (end < text.size() && isPlainAscii(byteAt(text, end))) {
        ++end;
    }
    return end;
}

// Four blocks, one test: a branch per 64 bytes. On 10 MiB of plain ASCII this took 0.3 ms,
// where the loop of single blocks took 0.35 to 0.65 ms by where the linker put it.
constexpr std::size_t fourBlocks = 4 * sizeof(Block);

Block blockAt(const std::string& text, std::size_t start)
{
    Block block{};
    std::memcpy(&block, text.data() + start, sizeof block);
    return block;
}

Block otherThanPlainAscii(const Block& block)
{
    return (block < everyByte(firstPrintable)) | (block == everyByte(del)) |
           (block == everyByte('\\'));
}

bool fourBlocksHaveOtherThanPlainAscii(const std::string& text, std::size_t start)
{
    const Block found = otherThanPlainAscii(blockAt(text, start)) |
                        otherThanPlainAscii(blockAt(text, start + sizeof(Block))) |
                        otherThanPlainAscii(blockAt(text, start + 2 * sizeof(Block))) |
                        otherThanPlainAscii(blockAt(text, start + 3 * sizeof(Block)));
    Halves halves{};
    std::memcpy(halves.data(), &found, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// How far the text starts with plain ASCII, at least: sixty-four bytes at a time, for the
// start of a message, where a long run is likely. Inside a message, runs between escapes or
// among UTF-8 are short, and plainAsciiEnd takes them sixteen bytes at a time.
std::size_t plainAsciiStart(const std::string& text)
{
    std::size_t end = 0;
    while (text.size() - end >= fourBlocks && !fourBlocksHaveOtherThanPlainAscii(text, end)) {
        end += fourBlocks;
    }
    return end;
}

// The end of the run from start that stays as it is: plain ASCII and valid UTF-8 that is no
// C1 control.
std::size_t keptRunEnd(const std::string& text, std::size_t start)
{
    std::size_t end = start;
    for (;;) {
        end = plainAsciiEnd(text, end);
        if (end == text.size() || byteAt(text, end) < firstNonAscii) {
            return end;
        }
        const std::size_t length = keptSequenceLength(text, end);
        if (length == 0) {
            return end;
        }
        end += length;
    }
}

// What a byte that is escaped becomes.
class EscapedByte {
public:
    explicit EscapedByte(unsigned char byte)
    {
        if (byte == '\\') {
            chars = {'\\', '\\'};
            length = 2;
        } else {
            const char* const digits = "0123456789abcdef";
            chars = {'\\', 'x', digits[byte >> hexDigitBits], digits[byte & lowHexDigit]};
            length = chars.size();
        }
    }

    [[nodiscard]] std::string_view text() const { return {chars.data(), length}; }

private:
    std::array<char, 4> chars{};
    std::size_t length;
};

// Walks the escaped form of text without building it: sink.keep(part) for each run that
// stays as it is, sink.escape(part) for what each escaped byte becomes.
template <typename Sink>
void escapeInto(const std::string& text, Sink& sink, std::size_t from = 0)
{
    std::size_t index = from;
    while (index < text.size()) {
        const std::size_t end = keptRunEnd(text, index);
        if (end > index) {
            sink.keep(std::string_view(text).substr(index, end - index));
            index = end;
        }
        if (index < text.size()) {
            sink.escape(EscapedByte(byteAt(text, index)).text());
            ++index;
        }
    }
}

class Counter {
public:
    void keep(std::string_view part) { size += part.size(); }
    void escape(std::string_view part) { size += part.size(); }
    std::size_t size = 0;
};

class Appender {
public:
    explicit Appender(std::string& out) : out(out) {}
    void keep(std::string_view part) { out.append(part); }
    void escape(std::string_view part) { out.append(part); }

private:
    std::string& out;
};

class Comparer {
public:
    explicit Comparer(std::string_view expected) : expected(expected) {}
    void keep(std::string_view part) { compare(part); }
    void escape(std::string_view part) { compare(part); }
    [[nodiscard]] bool equal() const { return same && at == expected.size(); }

private:
    void compare(std::string_view part)
    {
        same = same && expected.substr(at, part.size()) == part;
        at += part.size();
    }

    std::string_view expected;
    std::size_t at = 0;
    bool same = true;
};

} // namespace

std::string escapeText(const std::string& text, std::string_view before, std::string_view after)
{
    // Most messages need no escape at all: their size is known once the first run ends at
    // the end; only past the first escape must the rest be walked twice.
    const std::size_t firstRun = keptRunEnd(text, plainAsciiStart(text));
    Counter rest;
    escapeInto(text, rest, firstRun);
    std::string out;
    out.reserve(before.size() + firstRun + rest.size + after.size());
    out.append(before);
    out.append(text, 0, firstRun);
    Appender appender(out);
    escapeInto(text, appender, firstRun);
    out.append(after);
    return out;
}

bool keptAsIs(const std::string& text)
{
    return keptRunEnd(text, plainAsciiStart(text)) == text.size();
}

bool escapesTo(const std::string& text, std::string_view escaped)
{
    Comparer comparer(escaped);
    escapeInto(text, comparer);
    return comparer.equal();
}

} // namespace savers::file
