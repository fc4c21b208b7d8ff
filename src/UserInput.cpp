/*
 * Alternates prompts and reads, handing each message to the queue as soon as its importance is
 * settled. Both streams' states steer the loop, and the first output error is kept for
 * outputError().
 */
#include "UserInput.h"

#include <cerrno>
#include <exception>
#include <string>

UserInput::UserInput(ISaveThread& saveThread, ISaver::ImportanceMessage defaultImportance,
                     std::istream& in, std::ostream& out)
    : saveThread(saveThread), defaultImportance(defaultImportance), in(in), out(out)
{
}

void UserInput::start()
{
    const std::string defaultName = ISaver::ImportanceMessageToString(defaultImportance);
    // Right after the stream went bad, errno still holds why the write failed.
    const auto outputFailed = [this] {
        // Only the first failure is kept; EIO stands in when errno is 0, since 0 would mean
        // success.
        if (!out && failedWrite == 0) {
            failedWrite = errno != 0 ? errno : EIO;
        }
        return failedWrite != 0;
    };
    for (;;) {
        std::string message;
        std::string importanceLine;
        out << "Enter message (Enter \"" << quitCommand << "\" for quit)> ";
        // Checked again after the read, because reading can flush the prompt and fail only then.
        if (outputFailed() || !std::getline(in, message) || outputFailed() ||
            message == quitCommand) {
            break;
        }
        out << "Enter importance (default: " << defaultName << ")> ";
        ISaver::ImportanceMessage importance = defaultImportance;
        // An empty line, the end of input or a failed prompt leaves the default in place.
        if (!outputFailed() && std::getline(in, importanceLine) && !importanceLine.empty()) {
            try {
                importance = ISaver::StringToImportanceMessage(importanceLine);
            } catch (const std::exception& e) {
                out << e.what() << '\n' << "Set The value has been set " << defaultName << '\n';
            }
        }
        saveThread.save(message, importance);
        if (!in || outputFailed()) {
            break; // the input ended at the importance prompt, or the output failed
        }
    }
    // Text still buffered may fail only at this flush, so the result is recorded once more.
    out.flush();
    outputFailed();
}
