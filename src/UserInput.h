#pragma once

#include "ILineEditor.h"
#include "ISaveThread.h"
#include "ISaver.h"

#include <iostream>
#include <string>

// The dialogue: asks for a message, then for its importance, and hands both to the queue,
// until the quit word or the end of input.
class UserInput {
public:
    // Prompts go to out unflushed: the input stream must flush them before it waits, as
    // std::cin does through its tie and InputBuffer does before each read. editor, when
    // given, reads the lines instead of in, with the help each prompt wants, and is told
    // which messages were taken.
    UserInput(ISaveThread& saveThread, ISaver::ImportanceMessage defaultImportance,
              std::istream& in = std::cin, std::ostream& out = std::cout,
              ILineEditor* editor = nullptr);

    // Runs the dialogue on the calling thread. A message read before the input ended at the
    // importance prompt is queued with the default importance. A prompt that cannot be
    // written ends the dialogue as the end of input does.
    void start();

    // The errno of the failed write of a prompt, 0 while the prompts could be written.
    [[nodiscard]] int outputError() const { return failedWrite; }

private:
    bool readLine(const ILineEditor::Help& help, std::string& line);

    ISaveThread& saveThread;
    ISaver::ImportanceMessage defaultImportance;
    const char* quitCommand = "!quit";
    std::istream& in;
    std::ostream& out;
    ILineEditor* editor;
    int failedWrite = 0;
};
