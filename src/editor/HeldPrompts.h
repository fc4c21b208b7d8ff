#pragma once

#include <streambuf>
#include <string>

namespace app {

// Standard output for the line editor, held back until the next read: its whole lines are
// written then, and its last unfinished line is that read's prompt.
class HeldPrompts : public std::streambuf {
public:
    // What was written up to its last newline, taken out.
    std::string takeLines();
    // The rest, taken out.
    std::string takeAll();

protected:
    int_type overflow(int_type character) override;
    std::streamsize xsputn(const char* chars, std::streamsize count) override;
    // Writes what is held to standard output.
    int sync() override;

private:
    std::string text;
};

} // namespace app
