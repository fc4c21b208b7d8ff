// UTF-8 as the kit decodes it, and the escapes outside text goes through: the file saver's
// line escape (it must decode back to the text and leave nothing a terminal acts on) and the
// kit's quoting for error lines.
#include "kit/CString.h"
#include "kit/Utf8.h"
#include "savers/file/Escape.h"
#include "tests/fuzz/FuzzText.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Checks the UTF-8 functions against each other and the escape against a decoder written here, so
// that an error in one shows as a disagreement. Each input goes first through checkUtf8, which
// compares judging, widening and piecewise decoding, then through checkEscape, which scans the
// escaped text for controls and turns it back with unescaped. No exception is caught: these
// functions must take any bytes.
int hexDigit(char digit)
{
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + 10;
    }
    return -1;
}

// The escape's reverse, as its header states it: "\\" a backslash, "\xhh" the byte hh.
std::string unescaped(const std::string& escaped)
{
    std::string text;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\') {
            text += escaped[i];
        } else if (i + 1 < escaped.size() && escaped[i + 1] == '\\') {
            text += '\\';
            ++i;
        } else if (i + 3 < escaped.size() && escaped[i + 1] == 'x' &&
                   hexDigit(escaped[i + 2]) >= 0 && hexDigit(escaped[i + 3]) >= 0) {
            // For "\x1b" the digits give 1 * 16 + 11 = 27, the byte 0x1b.
            text += static_cast<char>(hexDigit(escaped[i + 2]) * 16 + hexDigit(escaped[i + 3]));
            i += 3;
        } else {
            fuzz::fault("a backslash in the escape that is no escape");
        }
    }
    return text;
}

void checkUtf8(const std::string& text)
{
    bool valid = true;
    for (std::size_t at = 0; at < text.size();) {
        const Utf8::Sequence sequence = Utf8::sequenceAt(text, at);
        // A length of 0 would keep the loop below at the same place for ever, and one past the end
        // would skip the end of the text unjudged.
        if (sequence.length == 0 || sequence.length > text.size() - at) {
            fuzz::fault("a sequence of no bytes or past the end");
        }
        const std::size_t wellFormed = Utf8::validLength(text, at);
        // validLength gives 0 for anything not well-formed, so both the verdict and, for a valid
        // sequence, the length must match.
        if ((sequence.form == Utf8::Form::Valid) != (wellFormed != 0) ||
            (wellFormed != 0 && wellFormed != sequence.length)) {
            fuzz::fault("sequenceAt and validLength disagree");
        }
        valid = valid && sequence.form == Utf8::Form::Valid;
        at += sequence.length;
    }
    if (Utf8::isValid(text) != valid) {
        fuzz::fault("isValid disagrees with the sequences");
    }
    if (Utf8::narrow(Utf8::widen(text)) != text) {
        fuzz::fault("the bytes do not survive widen and narrow");
    }
    // Decoded piece by piece as the reader gets it, the same characters as all at once.
    std::wstring decoded;
    std::string pending;
    for (const char byte : text) {
        pending += byte;
        std::size_t offset = 0;
        wchar_t character = 0;
        // With false, decode may return false to wait for more bytes: of "\xe2\x82\xac" the first
        // two stay in pending and the third completes the character.
        while (offset < pending.size() && Utf8::decode(pending, offset, false, character)) {
            decoded += character;
        }
        pending.erase(0, offset);
    }
    std::size_t offset = 0;
    wchar_t character = 0;
    // With true no more bytes will come, so a sequence cut at the end must be decoded too, leaving
    // nothing in pending.
    while (offset < pending.size() && Utf8::decode(pending, offset, true, character)) {
        decoded += character;
    }
    if (offset != pending.size() || decoded != Utf8::widen(text)) {
        fuzz::fault("decoded byte by byte, the text reads otherwise than widened whole");
    }
}

void checkEscape(const std::string& text)
{
    const std::string escaped = savers::file::escapeText(text);
    for (std::size_t at = 0; at < escaped.size();) {
        const auto byte = static_cast<unsigned char>(escaped[at]);
        // Tab and newline fault here as well; they must come out escaped.
        if (byte < 0x20 || byte == 0x7f) {
            fuzz::fault("a control byte left in the escaped text");
        }
        const std::size_t length = Utf8::validLength(escaped, at);
        if (length == 0) {
            fuzz::fault("ill-formed UTF-8 left in the escaped text");
        }
        // U+0080 to U+009F are the bytes c2 80 to c2 9f, so a second byte of a0 or more is an
        // ordinary character.
        if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(escaped[at + 1]) < 0xa0) {
            fuzz::fault("a C1 control left in the escaped text");
        }
        at += length;
    }
    if (unescaped(escaped) != text) {
        fuzz::fault("the escape does not decode to the text");
    }
    if (!savers::file::escapesTo(text, escaped)) {
        fuzz::fault("escapesTo does not know the text's own escape");
    }
    // Without its first byte the text is always shorter, hence a different one, even when all its
    // bytes are alike.
    if (!text.empty() && savers::file::escapesTo(text.substr(1), escaped)) {
        fuzz::fault("escapesTo takes another text's escape");
    }
    if (savers::file::escapeText(text, "[", "]\n") != "[" + escaped + "]\n") {
        fuzz::fault("the escape between before and after differs");
    }
    const std::string quoted = kit::quoted(text);
    // The size check keeps a lone quote from passing as both the opening and the closing one.
    if (quoted.find('\0') != std::string::npos || quoted.size() < 2 || quoted.front() != '"' ||
        quoted.back() != '"') {
        fuzz::fault("a quoted text that is not between quotes or holds a NUL");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text = fuzz::text(data, size);
    checkUtf8(text);
    checkEscape(text);
    return 0;
}
