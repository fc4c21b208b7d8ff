#include "ISaver.h"
#include "InputBuffer.h"
#include "SaveThread.h"
#include "SaverLib.h"
#include "StopSignals.h"
#include "UserInput.h"

#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>

namespace {

// A run ended by a signal exits as the shell reports a process killed by it.
const int signalStatusBase = 128;

// Runs the program once the base importance is known; returns the exit status.
int run(const std::string& logFileName, ISaver::ImportanceMessage baseImportance)
{
    const StopSignals signals;
    InputBuffer buffer(STDIN_FILENO, signals.wakeFd(), std::cout);
    std::istream input(&buffer);

    SaverLib lib(logFileName, baseImportance);
    SaveThread queue(lib, isatty(STDERR_FILENO) == 1);
    UserInput(queue, baseImportance, input, std::cout).start();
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
