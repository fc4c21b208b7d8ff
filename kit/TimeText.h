#pragma once

#include <chrono>
#include <string>

namespace kit {

enum class Zone { Local, Utc };

// A moment as "YYYY-MM-DD HH:MM:SS.mmm", in local time or in UTC (the latter as SQLite's
// strftime('%Y-%m-%d %H:%M:%f') writes it).
std::string timeText(std::chrono::system_clock::time_point moment, Zone zone);

} // namespace kit
