// A test saver that records every call, one line each, in the file named as the log file:
//   build <base> | save|fail|block <ns> <importance> <text> | destroy | unload
// fields separated by tabs, <ns> from the monotonic clock. The message text steers it:
// "#fail-once" fails the first attempt, "#fail-always" every attempt, "#throw-int" throws a
// non-standard exception on the first attempt, "#block" never returns (a saver stuck on a
// dead peer), so the process can only end around it; once a "#block-teardown" was saved,
// the destructor never returns.
#include "ISaver.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Plain storage: the unload record is written while the library's statics are torn down.
const std::size_t recordPathSize = 4096;
std::array<char, recordPathSize> recordPath = {};

void record(const std::string& line)
{
    const int fd = open(recordPath.data(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const std::string whole = line + '\n';
        [[maybe_unused]] const ssize_t written = write(fd, whole.data(), whole.size());
        close(fd);
    }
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
        if (firstTry && has(message, "#throw-int")) {
            record("fail\t" + fields);
            throw 42; // NOLINT: a plug-in that does not throw std::exception is the point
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
    record("build\t" + ISaver::ImportanceMessageToString(baseImportance));
    return new RecordingSaver;
}
