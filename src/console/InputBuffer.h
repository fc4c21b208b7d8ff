#pragma once

#include <ostream>
#include <streambuf>
#include <vector>

namespace app {

// Standard input as a stream buffer that also ends at a stop request: once wakeFd is
// readable, checked before every line and while waiting for input, reading gives end of
// input, or fails when the stop came in the middle of a line, so that no part of a line
// passes for a whole one. A read error ends the input the same way and is kept for the
// caller to report. It flushes the prompts' stream only when it is about to wait for input,
// so piped input is not slowed by a write per line; when that flush fails, the input ends.
class InputBuffer : public std::streambuf {
public:
    // wakeFd may be -1 for "never stopped".
    InputBuffer(int fd, int wakeFd, std::ostream& prompts);

    // The errno of a read that failed, 0 while none has.
    [[nodiscard]] int readError() const { return failedRead; }

protected:
    int_type underflow() override;

private:
    [[nodiscard]] bool stopRequested() const;
    bool fill();
    int_type end(bool cutsLine);

    int fd;
    int wakeFd;
    std::ostream& prompts;
    std::vector<char> buffer;
    char* filledEnd;
    bool ended = false;
    int failedRead = 0;
};

} // namespace app
