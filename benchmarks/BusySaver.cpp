// A saver whose every Save takes the same time on the CPU: the log file name gives it in
// microseconds. A delivery of known, steady length; busySaverEnd holds when the latest Save
// returned (steady clock, ns), so that what a save waited for beyond it, the lock's hand-over,
// can be told from the delivery itself.
#include "include/app/ISaver.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <type_traits>

// NOLINTNEXTLINE: a global the benchmark reads through dlsym
extern "C" __attribute__((visibility("default"))) std::atomic<long long> busySaverEnd;
std::atomic<long long> busySaverEnd{0}; // NOLINT: see above

namespace {

class BusySaver final : public ISaver {
public:
    explicit BusySaver(std::chrono::microseconds length) : length(length) {}

    void Save(const std::string& /*message*/, ImportanceMessage /*importance*/) override
    {
        const auto end = std::chrono::steady_clock::now() + length;
        auto now = std::chrono::steady_clock::now();
        while (now < end) {
            now = std::chrono::steady_clock::now();
        }
        busySaverEnd =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    }

private:
    std::chrono::microseconds length;
};

} // namespace

SAVER_FACTORY ISaver* BuildSaver(const std::string& logFileName,
                                 ISaver::ImportanceMessage /*baseImportance*/)
{
    try {
        return new BusySaver(std::chrono::microseconds(std::stol(logFileName)));
    } catch (const std::logic_error&) {
        throw std::runtime_error("busy saver: the log file name must be microseconds, not \"" +
                                 logFileName + "\"");
    }
}

static_assert(std::is_same_v<decltype(&BuildSaver), BuildSaverFunction>,
              "BuildSaver must match the signature the program calls");
