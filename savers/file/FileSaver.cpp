// The default saver: appends one line per message to the log file named on the command line,
// "<local date and time with milliseconds> <importance> <message>".
#include "ISaver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace {

// "YYYY-MM-DD HH:MM:SS.mmm" and its terminating null, with room to spare.
const std::size_t timeStampSize = 32;
const std::size_t errorTextSize = 256;

// strerror_r (GNU form) rather than strerror: Save runs on the program's worker thread.
std::string errorText(int number)
{
    std::array<char, errorTextSize> text{};
    return strerror_r(number, text.data(), text.size());
}

std::string timeStamp()
{
    using Clock = std::chrono::system_clock;
    const Clock::time_point now = Clock::now();
    const std::time_t seconds = Clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    std::array<char, timeStampSize> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text.data() + length, text.size() - length, ".%03d", static_cast<int>(millis));
    return text.data();
}

class FileSaver final : public ISaver {
public:
    explicit FileSaver(const std::string& fileName)
        : fileName(fileName), fd(open(fileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                                      S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH))
    {
        if (fd < 0) {
            throw std::runtime_error("cannot open log file \"" + fileName +
                                     "\": " + errorText(errno));
        }
    }

    FileSaver(const FileSaver&) = delete;
    FileSaver& operator=(const FileSaver&) = delete;
    FileSaver(FileSaver&&) = delete;
    FileSaver& operator=(FileSaver&&) = delete;
    ~FileSaver() override { close(fd); }

    void Save(const std::string& message, ImportanceMessage importance) override
    {
        const std::string line =
            timeStamp() + ' ' + ImportanceMessageToString(importance) + ' ' + message + '\n';
        // O_APPEND puts each write at the end even if others append too; a short write (a
        // signal, a nearly full disk) leaves the rest for the next turn of the loop.
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t count = write(fd, line.data() + done, line.size() - done);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                throw std::runtime_error("cannot write to log file \"" + fileName +
                                         "\": " + errorText(count < 0 ? errno : ENOSPC));
            }
            done += static_cast<std::size_t>(count);
        }
    }

private:
    std::string fileName;
    int fd;
};

} // namespace

// Every message is recorded whatever its importance; the base importance is only the default
// the program applies, so this saver has no use for it.
SAVER_FACTORY ISaver* BuildSaver(const std::string& logFileName,
                                 ISaver::ImportanceMessage /*baseImportance*/)
{
    return new FileSaver(logFileName);
}

static_assert(std::is_same_v<decltype(&BuildSaver), BuildSaverFunction>,
              "BuildSaver must match the signature the program calls");
