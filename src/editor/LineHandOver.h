#pragma once

#include "kit/ThreadSafety.h"
#include "src/signals/WakePipe.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace app {

// Hands the worker's error lines to the main thread while a line is being edited, so that
// only the main thread writes to the terminal then and can draw each line above the one
// being edited. The worker never waits for the main thread here: it holds the queue's lock,
// and the main thread may be waiting for that lock or draining. When no line is being
// edited, or the backlog is full, offer() declines and the worker writes the line itself.
class LineHandOver {
public:
    static constexpr std::size_t maxLines = 256;
    static constexpr std::size_t maxBytes = std::size_t{1} << 20;

    // Throws std::runtime_error when the wake-up pipe cannot be made.
    LineHandOver();
    ~LineHandOver() = default;

    LineHandOver(const LineHandOver&) = delete;
    LineHandOver& operator=(const LineHandOver&) = delete;
    LineHandOver(LineHandOver&&) = delete;
    LineHandOver& operator=(LineHandOver&&) = delete;

    // Any thread: takes the line when a line is being edited and there is room, and makes
    // wakeFd() readable; false means the caller writes the line itself.
    bool offer(const std::string& line);

    // Main thread. Readable while lines wait to be taken.
    [[nodiscard]] int wakeFd() const;
    void startEditing();
    // The lines handed over so far, oldest first.
    std::vector<std::string> take();
    // Ends the editing; show gets the lines still waiting, and those handed over while it
    // runs, before any later line can be written by the worker, so the order of the lines is
    // kept. show runs without the lock: offer() never waits for it.
    void stopEditing(const std::function<void(const std::vector<std::string>&)>& show);

private:
    kit::Mutex mutex;
    bool editing APP_GUARDED_BY(mutex) = false;
    std::vector<std::string> lines APP_GUARDED_BY(mutex);
    std::size_t bytes APP_GUARDED_BY(mutex) = 0;
    WakePipe wake;
};

} // namespace app
