#pragma once

#include "include/app/ISaver.h"
#include "src/queue/ISaveThread.h"

#include <string>
#include <vector>

// A save queue that keeps what it is handed, each message as "<importance> <text>", and
// delivers nothing. Converting the importance also rejects a value outside the three levels.
class RecordingQueue : public app::ISaveThread {
public:
    void save(const std::string& message, ISaver::ImportanceMessage importance) override
    {
        saved.push_back(ISaver::ImportanceMessageToString(importance) + ' ' + message);
    }

    std::vector<std::string> saved;
};
