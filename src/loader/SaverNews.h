#pragma once

#include "include/app/ISaver.h"
#include "kit/ThreadSafety.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace app {

// The news channel the program hands a saver (ISaverNews): a line told on any thread waits
// here and is shown by a thread of its own, in the order told, so that Tell never waits for
// standard error (a full pipe, a terminal stopped with Ctrl-S) while the saver's thread is
// held. Past maxLines or maxBytes waiting, lines are left out and one line says how many.
class SaverNews final : public ISaverNews {
public:
    static constexpr std::size_t maxLines = 256;
    static constexpr std::size_t maxBytes = std::size_t{1} << 20;

    using Show = std::function<void(const std::string& line)>;

    // Starts the thread that calls show, with the signals the program handles blocked.
    // Throws std::system_error when the thread cannot be started.
    explicit SaverNews(Show show);
    // Shows what was told and not shown yet, then ends the thread.
    ~SaverNews();

    SaverNews(const SaverNews&) = delete;
    SaverNews& operator=(const SaverNews&) = delete;
    SaverNews(SaverNews&&) = delete;
    SaverNews& operator=(SaverNews&&) = delete;

    // Any thread; holds a lock only to queue the line, never while a line is shown.
    void Tell(const std::string& line) override;

    // The line shown in place of those left out.
    static std::string leftOutLine(std::size_t count);

private:
    void run();

    Show show;
    kit::Mutex mutex;
    std::condition_variable told;
    std::vector<std::string> lines APP_GUARDED_BY(mutex);
    std::size_t bytes APP_GUARDED_BY(mutex) = 0;
    std::size_t leftOut APP_GUARDED_BY(mutex) = 0;
    bool stopping APP_GUARDED_BY(mutex) = false;
    std::thread thread;
};

} // namespace app
