#include "ILineEditor.h"
#include "ISaver.h"
#include "InputBuffer.h"
#include "LineHandOver.h"
#include "SaveThread.h"
#include "SaverLib.h"
#include "StopSignals.h"
#include "UserInput.h"
#ifdef APP_LINE_EDITING
#include "LineEditor.h"
#endif

#include <unistd.h>

#include <exception>
#include <iostream>
#include <memory>
#include <string>

namespace {

// A run ended by a signal exits as the shell reports a process killed by it.
const int signalStatusBase = 128;

// Runs the program once the base importance is known; returns the exit status.
int run(const std::string& logFileName, ISaver::ImportanceMessage baseImportance)
{
    const StopSignals signals;
    InputBuffer buffer(STDIN_FILENO, signals.wakeFd(), std::cout);
    std::istream plainInput(&buffer);
    // While a line is edited at the terminal, the worker's error lines go through here.
    LineHandOver handOver;
    std::unique_ptr<ILineEditor> editor;
#ifdef APP_LINE_EDITING
    editor = LineEditor::atTerminal(signals.wakeFd(), handOver);
#endif
    std::istream& input = editor ? editor->input() : plainInput;
    std::ostream& output = editor ? editor->output() : std::cout;

    SaverLib lib(logFileName, baseImportance);
    SaveThread queue(lib, isatty(STDERR_FILENO) == 1, &handOver);
    UserInput(queue, baseImportance, input, output, editor.get()).start();
    if (input.fail() && isatty(STDOUT_FILENO) == 1) {
        std::cout << std::endl; // ended at a prompt: give the shell a fresh line
    }

    // A second stop signal gives up on what the drain has not delivered yet.
    const bool allSaved = queue.stop([] { return StopSignals::count() > 1; });
    if (StopSignals::received() != 0) {
        return signalStatusBase + StopSignals::received();
    }
    return allSaved ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    std::ios::sync_with_stdio(false);
    if (argc < 3) {
        std::cerr << "app <log_file_name> <base_importance>\n";
        return 0;
    }
    ISaver::ImportanceMessage baseImportance{};
    try {
        baseImportance = ISaver::StringToImportanceMessage(argv[2]);
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 0;
    }
    try {
        return run(argv[1], baseImportance);
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
}
