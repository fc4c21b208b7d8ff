#pragma once

#include <string>
#include <vector>

// What the dialogue must do with a whole input, worked out line by line on the bytes alone:
// the prompts and notices it writes, and the messages it queues as "<importance> <text>".
struct Dialogue {
    std::string out;
    std::vector<std::string> saved;
};

// base is "Low", "Middle" or "High".
Dialogue expectedDialogue(const std::string& input, const std::string& base);
