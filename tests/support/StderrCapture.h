#pragma once

#include <string>

// Sends standard error, the descriptor itself, to a file of its own for its lifetime and
// puts the old one back at the end. Whatever writes to descriptor 2, std::cerr or a plain
// write(2), and from whichever thread, lands there; text() reads what has arrived so far.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    StderrCapture(StderrCapture&&) = delete;
    StderrCapture& operator=(StderrCapture&&) = delete;

    [[nodiscard]] std::string text() const;

private:
    int file = -1;
    int saved = -1;
};
