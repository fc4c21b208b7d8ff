#pragma once

#include "ISaver.h"

#include <string>

// The save queue as the console sees it: hand a message over and get control back at once.
class ISaveThread {
public:
    ISaveThread() = default;
    ISaveThread(const ISaveThread&) = delete;
    ISaveThread& operator=(const ISaveThread&) = delete;
    ISaveThread(ISaveThread&&) = delete;
    ISaveThread& operator=(ISaveThread&&) = delete;
    virtual ~ISaveThread() = default;

    // Queues a copy of the message; never calls the saver and never reports its failures.
    virtual void save(const std::string& message, ISaver::ImportanceMessage importance) = 0;
};
