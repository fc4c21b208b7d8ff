// A saver whose every Save takes the same time on the CPU: the log file name gives it in
// microseconds. A delivery of known, steady length, so that what a save waits for beyond it is
// the lock's hand-over alone.
#include "ISaver.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace {

class BusySaver final : public ISaver {
public:
    explicit BusySaver(std::chrono::microseconds length) : length(length) {}

    void Save(const std::string& /*message*/, ImportanceMessage /*importance*/) override
    {
        const auto end = std::chrono::steady_clock::now() + length;
        while (std::chrono::steady_clock::now() < end) {
        }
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
