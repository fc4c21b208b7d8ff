#pragma once

#include "include/app/ISaver.h"

#include <cstddef>
#include <string>
#include <vector>

namespace app {

// Where the save queue's worker tells what went wrong: the console front end decides how that
// looks (plain lines, escaped for a terminal, drawn above a line being edited).
//
// Every call comes while the caller holds the queue's lock, on the worker or, for pending(),
// on the thread that stops the queue. An implementation must therefore never block (no wait
// for another thread, no lock another thread may hold long) and never touch the queue: a save
// waiting for that lock would never get it, nor would the stop.
class ISaveReporter {
public:
    ISaveReporter() = default;
    ISaveReporter(const ISaveReporter&) = delete;
    ISaveReporter& operator=(const ISaveReporter&) = delete;
    ISaveReporter(ISaveReporter&&) = delete;
    ISaveReporter& operator=(ISaveReporter&&) = delete;
    virtual ~ISaveReporter() = default;

    // A delivery failed; reason is the saver's what() text. The message stays queued.
    virtual void deliveryFailed(const std::string& reason) = 0;
    // How many messages the stop still waits for; zero once it waits no more.
    virtual void pending(std::size_t left) = 0;
    // The drain gave up on this message. maybeStored: an attempt of it threw
    // ISaver::MaybeSaved, naming the identifiers in ids (none where it named none).
    virtual void notSaved(const std::string& text, ISaver::ImportanceMessage importance,
                          bool maybeStored, const std::vector<std::string>& ids) = 0;

    // The line that tells a message was not saved, or, where an attempt's answer was lost,
    // that it may have been, and under which identifier a reader may look for it.
    static std::string notSavedLine(const std::string& text, ISaver::ImportanceMessage importance,
                                    bool maybeStored = false,
                                    const std::vector<std::string>& ids = {})
    {
        std::string line = (maybeStored ? "Maybe saved (" : "Not saved (") +
                           ISaver::ImportanceMessageToString(importance);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            line += (i == 0 ? ", id " : " or ") + ids[i];
        }
        return line + "): " + text;
    }
};

} // namespace app
