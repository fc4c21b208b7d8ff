#include "src/loader/SaverNews.h"

#include "src/signals/SignalsBlocked.h"

#include <exception>
#include <mutex>
#include <utility>

namespace app {

SaverNews::SaverNews(Show show) : show(std::move(show))
{
    const SignalsBlocked blocked;
    thread = std::thread([this] { run(); });
}

SaverNews::~SaverNews()
{
    {
        const kit::Locked lock(mutex);
        stopping = true;
    }
    told.notify_one();
    thread.join();
}

std::string SaverNews::leftOutLine(std::size_t count)
{
    return "app: " + std::to_string(count) + (count == 1 ? " line" : " lines") +
           " of the saver's news left out: standard error took them too slowly";
}

void SaverNews::Tell(const std::string& line)
{
    try {
        const kit::Locked lock(mutex);
        if (lines.size() >= maxLines || bytes + line.size() > maxBytes) {
            ++leftOut;
            return;
        }
        lines.push_back(line);
        bytes += line.size();
    } catch (const std::exception&) {
        // No memory for the copy: the saver's thread must not fail for its news.
        const kit::Locked lock(mutex);
        ++leftOut;
        return;
    }
    told.notify_one();
}

void SaverNews::run()
{
    for (;;) {
        std::vector<std::string> taken;
        std::size_t missed = 0;
        {
            const kit::Locked lock(mutex);
            // The analysis sees the lock held throughout; the wait takes the std::mutex under
            // it and gives it back before returning.
            std::unique_lock<std::mutex> native(mutex.native(), std::adopt_lock);
            while (!stopping && lines.empty() && leftOut == 0) {
                told.wait(native);
            }
            native.release();
            if (lines.empty() && leftOut == 0) {
                return; // stopping, and everything shown
            }
            taken.swap(lines);
            bytes = 0;
            missed = leftOut;
            leftOut = 0;
        }
        try {
            for (const std::string& line : taken) {
                show(line);
            }
            if (missed > 0) {
                show(leftOutLine(missed));
            }
        } catch (const std::exception&) {
            // No memory to show them: the lines are lost, the thread must go on.
        }
    }
}

} // namespace app
