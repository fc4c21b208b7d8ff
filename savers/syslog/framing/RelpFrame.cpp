#include "savers/syslog/framing/RelpFrame.h"

#include <stdexcept>

namespace savers::syslog::framing {

namespace {

// Larger than any reply a server sends; a longer length means the stream is garbage.
const unsigned long dataLimit = 1UL << 20;
// Nine digits are at most 999999999, which fits an unsigned long of 32 bits, so the sum in
// number() cannot overflow.
const std::size_t numberLimit = 9;
const std::size_t commandLimit = 32;
const unsigned long decimalBase = 10;

// Reads the decimal number at text[pos] up to the next space or LF (not included).
// Returns false while the number may still be incomplete.
bool number(const std::string& text, std::size_t& pos, unsigned long& value)
{
    const std::size_t start = pos;
    value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (pos - start == numberLimit) {
            throw std::runtime_error("malformed RELP frame: number too long");
        }
        value = value * decimalBase + static_cast<unsigned long>(text[pos] - '0');
        ++pos;
    }
    // Comes before the test for a missing number: "12" may go on as "123", and no text at all is
    // only incomplete.
    if (pos == text.size()) {
        return false;
    }
    if (pos == start) {
        throw std::runtime_error("malformed RELP frame: a number is missing");
    }
    return true;
}

} // namespace

std::string RelpFrame::encode() const
{
    std::string frame = std::to_string(txnr) + " " + command + " " + std::to_string(data.size());
    if (!data.empty()) {
        frame += " " + data;
    }
    frame += "\n";
    return frame;
}

std::optional<RelpFrame> RelpReader::next()
{
    RelpFrame frame;
    std::size_t pos = 0;
    if (!number(pending, pos, frame.txnr)) {
        return std::nullopt;
    }
    if (pending[pos] != ' ') {
        throw std::runtime_error("malformed RELP frame: no space after the transaction number");
    }
    ++pos;
    // The command's bound holds whether or not its end has arrived yet: how the bytes were cut
    // into reads must not change what is refused.
    const std::size_t space = pending.find(' ', pos);
    const std::size_t commandEnd = space == std::string::npos ? pending.size() : space;
    if (commandEnd - pos > commandLimit) {
        throw std::runtime_error("malformed RELP frame: command too long");
    }
    if (space == std::string::npos) {
        return std::nullopt;
    }
    frame.command = pending.substr(pos, space - pos);
    pos = space + 1;
    unsigned long length = 0;
    if (!number(pending, pos, length)) {
        return std::nullopt;
    }
    if (length > dataLimit) {
        throw std::runtime_error("malformed RELP frame: data too long");
    }
    if (length > 0) {
        if (pending[pos] != ' ') {
            throw std::runtime_error("malformed RELP frame: no space before the data");
        }
        ++pos;
    }
    if (pending.size() < pos + length + 1) {
        return std::nullopt;
    }
    frame.data = pending.substr(pos, length);
    pos += length;
    if (pending[pos] != '\n') {
        throw std::runtime_error("malformed RELP frame: no LF at its end");
    }
    pending.erase(0, pos + 1);
    return frame;
}

} // namespace savers::syslog::framing
