#include "src/editor/LineHandOver.h"

#include "kit/SystemIo.h"

namespace app {

LineHandOver::LineHandOver()
    : wake([] { return kit::systemError("cannot create the pipe for error lines"); })
{
}

bool LineHandOver::offer(const std::string& line)
{
    {
        const kit::Locked lock(mutex);
        if (!editing || lines.size() >= maxLines || bytes + line.size() > maxBytes) {
            return false;
        }
        lines.push_back(line);
        bytes += line.size();
    }
    wake.wake();
    return true;
}

int LineHandOver::wakeFd() const
{
    return wake.readFd();
}

void LineHandOver::startEditing()
{
    const kit::Locked lock(mutex);
    editing = true;
}

std::vector<std::string> LineHandOver::take()
{
    wake.drain();
    std::vector<std::string> taken;
    const kit::Locked lock(mutex);
    taken.swap(lines);
    bytes = 0;
    return taken;
}

void LineHandOver::stopEditing(const std::function<void(const std::vector<std::string>&)>& show)
{
    // Shown outside the lock, so that a terminal that takes no output (Ctrl-S) stalls only
    // this thread; meanwhile the worker's lines still queue here and are shown next.
    for (;;) {
        wake.drain();
        std::vector<std::string> left;
        {
            const kit::Locked lock(mutex);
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

} // namespace app
