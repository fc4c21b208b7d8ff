#include "ILineEditor.h"
#include "ISaver.h"
#include "InputBuffer.h"
#include "LineHandOver.h"
#include "SaveThread.h"
#include "SaverLib.h"
#include "StopSignals.h"
#include "SystemIo.h"
#include "UserInput.h"
#ifdef APP_LINE_EDITING
#include "LineEditor.h"
#endif

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

namespace {

// A run ended by a signal exits as the shell reports a process killed by it.
const int signalStatusBase = 128;

// Writes one line to standard error with write(2) itself: the worker may be writing its own
// lines through std::cerr meanwhile, and a stream object is not for two threads at once. If
// standard error is gone too, nobody is left to tell.
void reportLine(const std::string& text)
{
    writeAll(STDERR_FILENO, text + '\n');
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
    SaveThread queue(
        lib, vt100Errors, SaveThread::defaultByteBudget,
        [] { return StopSignals::received() != 0; }, &handOver);
    const StopSignals::Watched watched(queue.pendingCount(), queue.saving());
    UserInput dialogue(queue, baseImportance, input, output, editor.get());
    dialogue.start();
    if (dialogue.outputError() == 0 && input.fail() && isatty(STDOUT_FILENO) == 1) {
        std::cout << std::endl; // ended at a prompt: give the shell, or an error, a fresh line
    }
    const int readError = editor ? editor->readError() : buffer.readError();
    const bool failed = dialogue.outputError() != 0 || readError != 0;
    if (dialogue.outputError() != 0) {
        reportLine("cannot write to standard output: " + errorText(dialogue.outputError()));
    } else if (readError != 0) {
        reportLine("cannot read standard input: " + errorText(readError));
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
