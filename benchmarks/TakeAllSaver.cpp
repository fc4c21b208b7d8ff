// A saver that takes every message at once, so that what is measured is the program around it.
// With a log file name it appends one line per message to that file,
//   <steady clock in ns>\t<message text>
// from the same monotonic clock a measuring script reads, so deliveries can be timed from
// outside. With an empty name it records nothing and a delivery costs next to nothing.
#include "include/app/ISaver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <type_traits>

namespace {

class TakeAllSaver final : public ISaver {
public:
    explicit TakeAllSaver(const std::string& recordPath)
    {
        if (recordPath.empty()) {
            return;
        }
        fd = open(recordPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
        if (fd < 0) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot open \"" + recordPath + "\"");
        }
    }

    TakeAllSaver(const TakeAllSaver&) = delete;
    TakeAllSaver& operator=(const TakeAllSaver&) = delete;
    TakeAllSaver(TakeAllSaver&&) = delete;
    TakeAllSaver& operator=(TakeAllSaver&&) = delete;

    ~TakeAllSaver() override
    {
        if (fd >= 0) {
            close(fd);
        }
    }

    void Save(const std::string& message, ImportanceMessage /*importance*/) override
    {
        if (fd < 0) {
            return;
        }
        // The time is taken first, as close to the hand-over as the saver can see it.
        const auto since = std::chrono::steady_clock::now().time_since_epoch();
        const std::string line =
            std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) +
            '\t' + message + '\n';
        // A short write would only lose a record, and the script checks the count; the saver
        // still takes the message, as its name promises.
        [[maybe_unused]] const ssize_t written = write(fd, line.data(), line.size());
    }

private:
    int fd = -1;
};

} // namespace

SAVER_FACTORY ISaver* BuildSaver(const std::string& logFileName,
                                 ISaver::ImportanceMessage /*baseImportance*/)
{
    return new TakeAllSaver(logFileName);
}

static_assert(std::is_same_v<decltype(&BuildSaver), BuildSaverFunction>,
              "BuildSaver must match the signature the program calls");
