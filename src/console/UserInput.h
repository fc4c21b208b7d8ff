#pragma once

#include "include/app/ISaver.h"
#include "src/console/PlainLineReader.h"
#include "src/editor/ILineEditor.h"
#include "src/queue/ISaveThread.h"

#include <iostream>
#include <memory>
#include <string>

namespace app {

// The dialogue: asks for a message, then for its importance, and hands both to the queue,
// until the quit word or the end of input.
class UserInput {
public:
    // Prompts go to the editor's output unflushed: its input must flush them before it
    // waits, as InputBuffer does before each read. The editor reads the lines, with the help
    // each prompt wants, and is told which messages were taken.
    UserInput(ISaveThread& saveThread, ISaver::ImportanceMessage defaultImportance,
              ILineEditor& editor);
    // Lines read plainly from in, prompts to out; in must flush out before it waits, as
    // std::cin does through its tie.
    UserInput(ISaveThread& saveThread, ISaver::ImportanceMessage defaultImportance,
              std::istream& in = std::cin, std::ostream& out = std::cout);

    // Runs the dialogue on the calling thread. A message read before the input ended at the
    // importance prompt is queued with the default importance. A prompt that cannot be
    // written ends the dialogue as the end of input does.
    void start();

    // The errno of the failed write of a prompt, 0 while the prompts could be written.
    [[nodiscard]] int outputError() const { return failedWrite; }

private:
    ISaveThread& saveThread;
    ISaver::ImportanceMessage defaultImportance;
    const char* quitCommand = "!quit";
    std::unique_ptr<ILineEditor> plain; // the reader over the streams, when those were given
    ILineEditor& editor;
    std::ostream& out;
    int failedWrite = 0;
};

} // namespace app
