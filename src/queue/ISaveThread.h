#pragma once

#include "include/app/ISaver.h"

#include <string>

namespace app {

// The save queue as the console sees it: hand a message over. The caller waits while the
// worker delivers another message or pauses after a failure (both hold the queue), and while
// the queue's budget is spent; it never waits for the delivery of its own message.
class ISaveThread {
public:
    ISaveThread() = default;
    ISaveThread(const ISaveThread&) = delete;
    ISaveThread& operator=(const ISaveThread&) = delete;
    ISaveThread(ISaveThread&&) = delete;
    ISaveThread& operator=(ISaveThread&&) = delete;
    virtual ~ISaveThread() = default;

    // Queues a copy of the message; never calls the saver and never reports its failures.
    // Throws std::runtime_error for an importance that is not Low, Middle or High.
    virtual void save(const std::string& message, ISaver::ImportanceMessage importance) = 0;
};

} // namespace app
