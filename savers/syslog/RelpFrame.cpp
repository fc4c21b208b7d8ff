/*
 * Writes RELP frames as text and reads them back from a stream that may arrive in pieces.
 * RelpReader::next parses from the start of pending on each call and erases bytes only once a
 * whole frame is there. An empty result therefore means more bytes are needed, and an exception
 * leaves the buffer as it was.
 */
#include "RelpFrame.h"

#include <stdexcept>

namespace {

// Larger than any reply a server sends; a longer length means the stream is garbage.
const unsigned long dataLimit = 1UL << 20;
// Nine digits stay below 2^32, so the value cannot overflow even a 32-bit unsigned long.
const std::size_t numberLimit = 9;
const std::size_t commandLimit = 32;

// Reads the decimal number at text[at] up to the next space or LF (not included).
// Returns false while the number may still be incomplete.
bool number(const std::string& text, std::size_t& at, unsigned long& value)
{
    const std::size_t start = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        if (at - start == numberLimit) {
            throw std::runtime_error("malformed RELP frame: number too long");
        }
        value = value * 10 + static_cast<unsigned long>(text[at] - '0');
        ++at;
    }
    // Digits that run to the end of the buffer prove nothing yet: "12" may be the start of "123".
    if (at == text.size()) {
        return false;
    }
    if (at == start) {
        throw std::runtime_error("malformed RELP frame: a number is missing");
    }
    return true;
}

} // namespace

std::string RelpFrame::encode() const
{
    std::string frame = std::to_string(txnr) + " " + command + " " + std::to_string(data.size());
    // Empty data drops its space as well: transaction 1 with command "close" becomes "1 close 0"
    // and the LF.
    if (!data.empty()) {
        frame += " " + data;
    }
    frame += "\n";
    return frame;
}

std::optional<RelpFrame> RelpReader::next()
{
    RelpFrame frame;
    std::size_t at = 0;
    if (!number(pending, at, frame.txnr)) {
        return std::nullopt;
    }
    if (pending[at] != ' ') {
        throw std::runtime_error("malformed RELP frame: no space after the transaction number");
    }
    ++at;
    const std::size_t space = pending.find(' ', at);
    if (space == std::string::npos) {
        // Without this limit, a stream that never sends a space would be taken for an incomplete
        // frame forever.
        if (pending.size() - at > commandLimit) {
            throw std::runtime_error("malformed RELP frame: command too long");
        }
        return std::nullopt;
    }
    frame.command = pending.substr(at, space - at);
    at = space + 1;
    unsigned long length = 0;
    if (!number(pending, at, length)) {
        return std::nullopt;
    }
    if (length > dataLimit) {
        throw std::runtime_error("malformed RELP frame: data too long");
    }
    if (length > 0) {
        if (pending[at] != ' ') {
            throw std::runtime_error("malformed RELP frame: no space before the data");
        }
        ++at;
    }
    // The extra byte is the closing LF.
    if (pending.size() < at + length + 1) {
        return std::nullopt;
    }
    frame.data = pending.substr(at, length);
    at += length;
    if (pending[at] != '\n') {
        throw std::runtime_error("malformed RELP frame: no LF at its end");
    }
    pending.erase(0, at + 1);
    return frame;
}
