#include "LineHandOver.h"

#include "SystemIo.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

namespace {

const std::size_t drainChunk = 256;

} // namespace

LineHandOver::LineHandOver()
{
    if (pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        throw systemError("cannot create the pipe for error lines");
    }
}

LineHandOver::~LineHandOver()
{
    close(wake[0]);
    close(wake[1]);
}

bool LineHandOver::offer(const std::string& line)
{
    {
        const std::scoped_lock lock(mutex);
        if (!editing || lines.size() >= maxLines || bytes + line.size() > maxBytes) {
            return false;
        }
        lines.push_back(line);
        bytes += line.size();
    }
    const char byte = 0;
    // Non-blocking: when the pipe is full it is readable already.
    [[maybe_unused]] const ssize_t written = write(wake[1], &byte, 1);
    return true;
}

int LineHandOver::wakeFd() const
{
    return wake[0];
}

void LineHandOver::startEditing()
{
    const std::scoped_lock lock(mutex);
    editing = true;
}

std::vector<std::string> LineHandOver::take()
{
    drainWake();
    std::vector<std::string> taken;
    const std::scoped_lock lock(mutex);
    taken.swap(lines);
    bytes = 0;
    return taken;
}

void LineHandOver::stopEditing(const std::function<void(const std::vector<std::string>&)>& show)
{
    // Shown outside the lock, so that a terminal that takes no output (Ctrl-S) stalls only
    // this thread; meanwhile the worker's lines still queue here and are shown next.
    for (;;) {
        drainWake();
        std::vector<std::string> left;
        {
            const std::scoped_lock lock(mutex);
            if (lines.empty()) {
                editing = false;
                return;
            }
            left.swap(lines);
            bytes = 0;
        }
        show(left);
    }
}

void LineHandOver::drainWake() const
{
    std::array<char, drainChunk> drained{};
    while (read(wake[0], drained.data(), drained.size()) > 0) {
    }
}
