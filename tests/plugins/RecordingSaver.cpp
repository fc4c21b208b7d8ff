// A test saver that records every call, one line each, in the file named as the log file:
//   build <base> | save|fail|block <ns> <importance> <text> | destroy | unload
// fields separated by tabs, <ns> from the monotonic clock. The message text steers it:
// "#fail-once" fails the first attempt, "#fail-always" every attempt, "#throw-int" throws a
// non-standard exception on the first attempt, "#block" never returns (a saver stuck on a
// dead peer), so the process can only end around it; once a "#block-teardown" was saved,
// the destructor never returns. "#slow" takes 40 ms. "#alarm-block" puts in a SIGALRM
// handler of its own, as a plug-in with its own time-outs may, then blocks as "#block" does.
// "#maybe-always" throws ISaver::MaybeSaved on every attempt, "#maybe-then-fail" on the first
// and a plain failure after, "#maybe-then-block" on the first and blocks on the next (each
// naming the identifier "id-" and the text before its first " #"; "#maybe-no-id" always, naming
// none), as a saver whose message left and whose answer was lost.
// "#crash-signals" raises each crash signal under a handler of its own and fails unless every
// handler ran, as a plug-in that catches SIGBUS on a mapped file needs.
#include "include/app/ISaver.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace {

// Plain storage: the unload record is written while the library's statics are torn down.
const std::size_t recordPathSize = 4096;
std::array<char, recordPathSize> recordPath = {};

// False when the record cannot be opened (an open of a FIFO interrupted by a signal, say).
bool record(const std::string& line)
{
    const int fd = open(recordPath.data(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const std::string whole = line + '\n';
    [[maybe_unused]] const ssize_t written = write(fd, whole.data(), whole.size());
    close(fd);
    return true;
}

std::string now()
{
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

bool has(const std::string& text, const char* marker)
{
    return text.find(marker) != std::string::npos;
}

std::string idOf(const std::string& message)
{
    return "id-" + message.substr(0, message.find(" #"));
}

std::atomic<int> lastCaught{0};

void onCrashSignal(int number)
{
    lastCaught = number;
}

void onAlarm(int /*number*/) {}

// The crash signals whose handler did not run when raised on this thread, by name.
std::string crashSignalsHeldBack()
{
    const std::array<std::pair<int, const char*>, 5> crashSignals = {{
        {SIGSEGV, "SIGSEGV"},
        {SIGBUS, "SIGBUS"},
        {SIGFPE, "SIGFPE"},
        {SIGILL, "SIGILL"},
        {SIGABRT, "SIGABRT"},
    }};
    std::string heldBack;
    for (const auto& [number, name] : crashSignals) {
        struct sigaction mine = {};
        struct sigaction before = {};
        mine.sa_handler = onCrashSignal;
        sigemptyset(&mine.sa_mask);
        sigaction(number, &mine, &before);
        lastCaught = 0;
        raise(number);
        if (lastCaught != number) {
            heldBack += std::string(heldBack.empty() ? "" : " ") + name;
        }
        sigaction(number, &before, nullptr);
    }
    return heldBack;
}

class RecordingSaver final : public ISaver {
public:
    RecordingSaver() = default;
    RecordingSaver(const RecordingSaver&) = delete;
    RecordingSaver& operator=(const RecordingSaver&) = delete;
    RecordingSaver(RecordingSaver&&) = delete;
    RecordingSaver& operator=(RecordingSaver&&) = delete;
    ~RecordingSaver() override
    {
        record("destroy");
        if (blockTeardown) {
            blockForever();
        }
    }

    void Save(const std::string& message, ImportanceMessage importance) override
    {
        const std::string fields =
            now() + '\t' + ImportanceMessageToString(importance) + '\t' + message;
        const bool firstTry = tried.insert(message).second;
        if (has(message, "#fail-always") || (firstTry && has(message, "#fail-once"))) {
            record("fail\t" + fields);
            throw std::runtime_error("refused: " + message);
        }
        const bool maybeNow =
            has(message, "#maybe-always") || has(message, "#maybe-no-id") ||
            (firstTry && (has(message, "#maybe-then-fail") || has(message, "#maybe-then-block")));
        if (maybeNow) {
            record("fail\t" + fields);
            throw MaybeSaved("no answer for: " + message,
                             has(message, "#maybe-no-id") ? "" : idOf(message));
        }
        if (has(message, "#maybe-then-fail")) {
            record("fail\t" + fields);
            throw std::runtime_error("refused: " + message);
        }
        if (has(message, "#maybe-then-block")) {
            record("block\t" + fields);
            blockForever();
        }
        if (firstTry && has(message, "#throw-int")) {
            record("fail\t" + fields);
            throw 42; // NOLINT: a plug-in that does not throw std::exception is the point
        }
        if (has(message, "#crash-signals")) {
            const std::string heldBack = crashSignalsHeldBack();
            if (!heldBack.empty()) {
                record("fail\t" + fields);
                throw std::runtime_error("handlers held back: " + heldBack);
            }
        }
        if (has(message, "#slow")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(slowSave));
        }
        if (has(message, "#alarm-block")) {
            struct sigaction mine = {};
            mine.sa_handler = onAlarm;
            sigemptyset(&mine.sa_mask);
            sigaction(SIGALRM, &mine, nullptr);
            record("block\t" + fields);
            blockForever();
        }
        if (has(message, "#block-teardown")) {
            blockTeardown = true;
        } else if (has(message, "#block")) {
            record("block\t" + fields);
            blockForever();
        }
        record("save\t" + fields);
    }

private:
    static constexpr int slowSave = 40; // ms

    [[noreturn]] static void blockForever()
    {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }

    std::set<std::string> tried;
    bool blockTeardown = false;
};

__attribute__((destructor)) void recordUnload()
{
    if (recordPath[0] != '\0') {
        record("unload");
    }
}

} // namespace

SAVER_FACTORY ISaver* BuildSaver(const std::string& logFileName,
                                 ISaver::ImportanceMessage baseImportance)
{
    if (logFileName.size() >= recordPath.size()) {
        throw std::runtime_error("record path too long");
    }
    std::strcpy(recordPath.data(), logFileName.c_str());
    // As a saver that cannot open its file: the factory fails, and the unload writes no
    // record either (a FIFO's open would wait again).
    if (!record("build\t" + ISaver::ImportanceMessageToString(baseImportance))) {
        recordPath.fill('\0');
        throw std::runtime_error("cannot write the record");
    }
    return new RecordingSaver;
}
