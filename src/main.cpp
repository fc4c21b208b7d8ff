#include "ISaver.h"
#include "InputBuffer.h"
#include "SaveThread.h"
#include "SaverLib.h"
#include "StopSignals.h"
#include "UserInput.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

namespace {

// A run ended by a signal exits as the shell reports a process killed by it.
const int signalStatusBase = 128;
const std::size_t errorTextSize = 256;

std::string errorText(int number)
{
    std::array<char, errorTextSize> text{};
    return strerror_r(number, text.data(), text.size());
}

// A closed standard descriptor would be handed to the next descriptor the program opens (a
// pipe read as input, a log written as errors): fill the gap with /dev/null first, as
// daemons and shells do. False if that cannot be done.
bool keptOpen(int fd)
{
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
        return true;
    }
    // The lowest free number is fd, so anything else is a failure.
    return open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) == fd;
}

// A reader that went away or a file size limit must cost a failed write, which is reported,
// not the whole process with every message still queued.
void ignoreWriteSignals()
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

// Whether the terminal's type (TERM) is one that takes VT100 sequences: not unset, not dumb.
bool takesVt100()
{
    const char* type = std::getenv("TERM"); // NOLINT(concurrency-mt-unsafe): no thread yet
    return type != nullptr && *type != '\0' && std::strcmp(type, "dumb") != 0;
}

// Runs the program once the base importance is known; returns the exit status.
int run(const std::string& logFileName, ISaver::ImportanceMessage baseImportance)
{
    const bool vt100Errors = isatty(STDERR_FILENO) == 1 && takesVt100();
    const StopSignals signals(vt100Errors);
    InputBuffer buffer(STDIN_FILENO, signals.wakeFd(), std::cout);
    std::istream input(&buffer);

    SaverLib lib(logFileName, baseImportance);
    SaveThread queue(lib, vt100Errors, SaveThread::defaultByteBudget,
                     [] { return StopSignals::received() != 0; });
    const StopSignals::PendingCount shownAtEscape(queue.pendingCount());
    UserInput dialogue(queue, baseImportance, input, std::cout);
    dialogue.start();
    bool failed = false;
    if (dialogue.outputError() != 0) {
        failed = true;
        std::cerr << "cannot write to standard output: " << errorText(dialogue.outputError())
                  << std::endl;
    } else if (buffer.readError() != 0) {
        failed = true;
        std::cerr << "cannot read standard input: " << errorText(buffer.readError()) << std::endl;
    } else if (input.fail() && isatty(STDOUT_FILENO) == 1) {
        std::cout << std::endl; // ended at a prompt: give the shell a fresh line
    }

    // A second stop signal gives up on what the drain has not delivered yet.
    const bool allSaved = queue.stop([] { return StopSignals::count() > 1; });
    if (StopSignals::received() != 0) {
        return signalStatusBase + StopSignals::received();
    }
    return allSaved && !failed ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    if (!keptOpen(STDIN_FILENO) || !keptOpen(STDOUT_FILENO) || !keptOpen(STDERR_FILENO)) {
        return 1;
    }
    ignoreWriteSignals();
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
        // A stop during start-up (a factory waiting on a FIFO, say) is a stop like any other.
        if (StopSignals::received() != 0) {
            return signalStatusBase + StopSignals::received();
        }
        std::cerr << e.what() << '\n';
        return 1;
    }
}
