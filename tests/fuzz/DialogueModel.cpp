#include "tests/fuzz/DialogueModel.h"

#include <cstddef>

namespace {

// The input's lines as std::getline gives them: split at '\n' only, a last line without
// one still counts, and nothing is read once the bytes are used up.
class Lines {
public:
    explicit Lines(const std::string& input) : input(input) {}

    bool next(std::string& line)
    {
        if (at >= input.size()) {
            return false;
        }
        const std::size_t end = input.find('\n', at);
        const std::size_t stop = end == std::string::npos ? input.size() : end;
        line = input.substr(at, stop - at);
        at = end == std::string::npos ? input.size() : end + 1;
        return true;
    }

private:
    const std::string& input;
    std::size_t at = 0;
};

bool isLevel(const std::string& line)
{
    return line == "Low" || line == "Middle" || line == "High";
}

} // namespace

Dialogue expectedDialogue(const std::string& input, const std::string& base)
{
    Dialogue dialogue;
    Lines lines(input);
    std::string message;
    std::string importanceLine;
    for (;;) {
        dialogue.out += "Enter message (Enter \"!quit\" for quit)> ";
        if (!lines.next(message) || message == "!quit") {
            return dialogue;
        }
        dialogue.out += "Enter importance (default: " + base + ")> ";
        const bool answered = lines.next(importanceLine);
        std::string importance = base;
        if (answered && !importanceLine.empty()) {
            if (isLevel(importanceLine)) {
                importance = importanceLine;
            } else {
                dialogue.out += "[ISaver::StringToImportanceMessage] Invalid importance value\n"
                                "Set The value has been set " +
                                base + "\n";
            }
        }
        // Input that ends at the importance prompt still queues the message.
        dialogue.saved.push_back(importance);
        dialogue.saved.back().append(1, ' ').append(message);
        if (!answered) {
            return dialogue;
        }
    }
}
