#include "EditingReporter.h"
#include "ErrorOutput.h"
#include "ILineEditor.h"
#include "ISaver.h"
#include "InputBuffer.h"
#include "LineHandOver.h"
#include "PlainReporter.h"
#include "SaveThread.h"
#include "SaverLib.h"
#include "SaverWatchdog.h"
#include "StopSignals.h"
#include "SystemIo.h"
#include "TerminalReporter.h"
#include "UserInput.h"
#ifdef APP_LINE_EDITING
#include "LineEditor.h"
#endif

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

namespace {

// A run ended by a signal exits as the shell reports a process killed by it.
const int signalStatusBase = 128;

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

// Runs the program once the base importance is known; returns the exit status. errors takes
// main's own lines; errorTarget is what standard error is, for the worker's.
int run(const std::string& logFileName, ISaver::ImportanceMessage baseImportance,
        const ErrorOutput& errors, ErrorOutput::Target errorTarget)
{
    const StopSignals signals(errorTarget == ErrorOutput::Target::vt100);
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

    // The worker's reports: lines as they are, escaped for a terminal, or drawn above a line
    // being edited.
    std::unique_ptr<ISaveReporter> reporter;
    if (errorTarget == ErrorOutput::Target::plain) {
        reporter = std::make_unique<PlainReporter>();
    } else if (editor && errorTarget == ErrorOutput::Target::vt100) {
        reporter = std::make_unique<EditingReporter>(handOver);
    } else {
        reporter = std::make_unique<TerminalReporter>(errorTarget);
    }

    SaverLib lib(logFileName, baseImportance);
    SaveThread::Settings settings;
    settings.stopRequested = [] { return StopSignals::received() != 0; };
    SaveThread queue(lib, *reporter, std::move(settings));
    const SaverWatchdog::Watched watched(queue.pendingCount(), queue.saving());
    UserInput dialogue(queue, baseImportance, input, output, editor.get());
    dialogue.start();
    if (dialogue.outputError() == 0 && input.fail() && isatty(STDOUT_FILENO) == 1) {
        std::cout << std::endl; // ended at a prompt: give the shell, or an error, a fresh line
    }
    const int readError = editor ? editor->readError() : buffer.readError();
    const bool failed = dialogue.outputError() != 0 || readError != 0;
    if (dialogue.outputError() != 0) {
        errors.line("cannot write to standard output: " + errorText(dialogue.outputError()));
    } else if (readError != 0) {
        errors.line("cannot read standard input: " + errorText(readError));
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
    // Nothing writes to std::cerr, and if anything did, it must not flush std::cout, which
    // only the main thread touches.
    std::cerr.tie(nullptr);
    // Main's own lines go through an ErrorOutput: they quote outside text (the log file name),
    // so at a terminal they are escaped as the worker's are, but never drawn above the
    // cursor's row.
    const ErrorOutput::Target errorTarget = ErrorOutput::ofStandardError();
    const ErrorOutput errors(errorTarget == ErrorOutput::Target::plain
                                 ? ErrorOutput::Target::plain
                                 : ErrorOutput::Target::terminal);
    if (argc < 3) {
        errors.line("app <log_file_name> <base_importance>");
        return 0;
    }
    ISaver::ImportanceMessage baseImportance{};
    try {
        baseImportance = ISaver::StringToImportanceMessage(argv[2]);
    } catch (const std::exception& e) {
        errors.line(e.what());
        return 0;
    }
    try {
        return run(argv[1], baseImportance, errors, errorTarget);
    } catch (const std::exception& e) {
        // A stop during start-up (a factory waiting on a FIFO, say) is a stop like any other.
        if (StopSignals::received() != 0) {
            return signalStatusBase + StopSignals::received();
        }
        errors.line(e.what());
        return 1;
    }
}
