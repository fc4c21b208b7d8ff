/*
 * Runs the dialogue as a loop: each round reads a message and then its importance through one
 * ILineEditor and gives both to the save thread. A caller with plain streams gets an owned
 * PlainLineReader, so start() has a single path. A failed write to the prompts' stream is kept in
 * failedWrite and ends the loop.
 */
#include "src/console/UserInput.h"

#include <cerrno>
#include <exception>
#include <memory>
#include <string>

namespace app {

UserInput::UserInput(ISaveThread& saveThread, ISaver::ImportanceMessage defaultImportance,
                     ILineEditor& editor)
    : saveThread(saveThread), defaultImportance(defaultImportance), editor(editor),
      out(editor.output())
{
}

UserInput::UserInput(ISaveThread& saveThread, ISaver::ImportanceMessage defaultImportance,
                     std::istream& in, std::ostream& out)
    : saveThread(saveThread), defaultImportance(defaultImportance),
      plain(std::make_unique<PlainLineReader>(in, out)), editor(*plain), out(out)
{
}

void UserInput::start()
{
    const std::string defaultName = ISaver::ImportanceMessageToString(defaultImportance);
    // At the message prompt Up and Down go through the earlier messages; at the importance
    // prompt Tab completes the importance names.
    const ILineEditor::Help messageHelp{true, {}};
    ILineEditor::Help importanceHelp;
    for (const auto importance : {ISaver::ImportanceMessage::Low, ISaver::ImportanceMessage::Middle,
                                  ISaver::ImportanceMessage::High}) {
        importanceHelp.words.push_back(ISaver::ImportanceMessageToString(importance));
    }
    // Right after the stream went bad, errno still holds why the write failed.
    const auto outputFailed = [this] {
        // Keeps the first failure only; EIO stands in when errno is 0, so that failedWrite is
        // nonzero after any failure.
        if (!out && failedWrite == 0) {
            failedWrite = errno != 0 ? errno : EIO;
        }
        return failedWrite != 0;
    };
    for (;;) {
        std::string message;
        std::string importanceLine;
        out << "Enter message (Enter \"" << quitCommand << "\" for quit)> ";
        // Checked before the read, so as not to wait behind a lost prompt, and after it, since
        // reading may flush the prompt.
        if (outputFailed() || !editor.readLine(messageHelp, message) || outputFailed() ||
            message == quitCommand) {
            break;
        }
        // An empty message is still queued below.
        if (!message.empty()) {
            editor.remember(message);
        }
        out << "Enter importance (default: " << defaultName << ")> ";
        ISaver::ImportanceMessage importance = defaultImportance;
        const bool answered = !outputFailed() && editor.readLine(importanceHelp, importanceLine);
        if (answered && !importanceLine.empty()) {
            // A name that is refused throws before the assignment, so importance keeps the
            // default.
            try {
                importance = ISaver::StringToImportanceMessage(importanceLine);
            } catch (const std::exception& e) {
                out << e.what() << '\n' << "Set The value has been set " << defaultName << '\n';
            }
        }
        saveThread.save(message, importance);
        if (!answered || outputFailed()) {
            break; // the input ended at the importance prompt, or the output failed
        }
    }
    // Pushes out what is still buffered; the last check also records a failure that made readLine
    // return false.
    out.flush();
    outputFailed();
}

} // namespace app
