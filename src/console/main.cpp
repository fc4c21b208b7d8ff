#include "include/app/ISaver.h"
#include "kit/SystemIo.h"
#include "src/console/ErrorOutput.h"
#include "src/console/PlainLineReader.h"
#include "src/console/SaveReporter.h"
#include "src/console/UserInput.h"
#include "src/editor/ILineEditor.h"
#include "src/editor/LineHandOver.h"
#include "src/loader/SaverLib.h"
#include "src/loader/SaverNews.h"
#include "src/queue/SaveThread.h"
#include "src/signals/SaverWatchdog.h"
#include "src/signals/StopSignals.h"
#ifdef APP_LINE_EDITING
#include "src/editor/LineEditor.h"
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

namespace app {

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

// The dialogue's reader: the line editor at a terminal where it applies, else plain lines from
// standard input that end at a stop request.
std::unique_ptr<ILineEditor> lineReader(int stopFd, LineHandOver& handOver)
{
#ifdef APP_LINE_EDITING
    if (std::unique_ptr<ILineEditor> editor = LineEditor::atTerminal(stopFd, handOver)) {
        return editor;
    }
#else
    static_cast<void>(handOver);
#endif
    return std::make_unique<PlainLineReader>(STDIN_FILENO, stopFd, std::cout);
}

// Runs the program once the base importance is known; returns the exit status. errors takes
// main's own lines; errorTarget is what standard error is, for the worker's.
int run(const std::string& logFileName, ISaver::ImportanceMessage baseImportance,
        const ErrorOutput& errors, ErrorOutput::Target errorTarget)
{
    const StopSignals signals(errorTarget == ErrorOutput::Target::vt100);
    // While a line is edited at the terminal, the worker's error lines go through here.
    LineHandOver handOver;
    const std::unique_ptr<ILineEditor> editor = lineReader(signals.wakeFd(), handOver);
    std::istream& input = editor->input();

    // The worker's reports: lines as they are, escaped for a terminal, or drawn above a line
    // being edited (the hand-over declines every line while none is).
    SaveReporter reporter(errorTarget, handOver);

    // A saver's own news, shown as its failures are; it outlives the saver.
    const ErrorOutput newsOutput(errorTarget, &handOver);
    SaverNews news([&newsOutput](const std::string& line) { newsOutput.line(line); });
    SaverLib lib(logFileName, baseImportance, &news);
    SaveThread::Settings settings;
    settings.stopRequested = [] { return StopSignals::received() != 0; };
    SaveThread queue(lib, reporter, std::move(settings));
    const SaverWatchdog::Watched watched(queue.pendingCount());
    UserInput dialogue(queue, baseImportance, *editor);
    dialogue.start();
    if (dialogue.outputError() == 0 && input.fail() && isatty(STDOUT_FILENO) == 1) {
        std::cout << std::endl; // ended at a prompt: give the shell, or an error, a fresh line
    }
    const int readError = editor->readError();
    const bool failed = dialogue.outputError() != 0 || readError != 0;
    if (dialogue.outputError() != 0) {
        errors.line("cannot write to standard output: " + kit::errorText(dialogue.outputError()));
    } else if (readError != 0) {
        errors.line("cannot read standard input: " + kit::errorText(readError));
    }

    // A second stop signal gives up on what the drain has not delivered yet.
    const bool allSaved = queue.stop([] { return StopSignals::count() > 1; });
    if (StopSignals::received() != 0) {
        return signalStatusBase + StopSignals::received();
    }
    return allSaved && !failed ? 0 : 1;
}

} // namespace

int start(int argc, char** argv)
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

} // namespace app

int main(int argc, char* argv[])
{
    return app::start(argc, argv);
}
