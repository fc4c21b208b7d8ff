#include "kit/TimeText.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace kit {

namespace {

// "YYYY-MM-DD HH:MM:SS.mmm" and its terminating null, with room to spare.
const std::size_t timeTextSize = 32;
const long long millisPerSecond = 1000;

} // namespace

std::string timeText(std::chrono::system_clock::time_point moment, Zone zone)
{
    // Rounded down, not toward zero: a moment before 1970 has its second before it, and a
    // fraction that counts up from there.
    const auto millis =
        std::chrono::floor<std::chrono::milliseconds>(moment.time_since_epoch()).count();
    const std::time_t seconds =
        std::chrono::floor<std::chrono::seconds>(moment.time_since_epoch()).count();
    std::tm parts{};
    if (zone == Zone::Local) {
        localtime_r(&seconds, &parts);
    } else {
        gmtime_r(&seconds, &parts);
    }
    std::array<char, timeTextSize> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &parts);
    std::snprintf(text.data() + length, text.size() - length, ".%03d",
                  static_cast<int>(millis - seconds * millisPerSecond));
    return text.data();
}

} // namespace kit
