#pragma once

#include <functional>
#include <streambuf>
#include <string>
#include <utility>

namespace app {

// Lines from a line source as an input stream, each followed by a newline; the stream ends
// where the source gives no more.
class EditedLines : public std::streambuf {
public:
    // next reads one line, without its newline; false at the end.
    explicit EditedLines(std::function<bool(std::string&)> next) : next(std::move(next)) {}

protected:
    int_type underflow() override;

private:
    std::function<bool(std::string&)> next;
    std::string line;
    bool ended = false;
};

} // namespace app
