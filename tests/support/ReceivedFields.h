#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// What a private rsyslogd's template writes: one line a message, its fields joined by '|'.

const char receivedSeparator = '|';

// The count fields of one line, the last one the rest of the line whatever it holds; empty
// when the line has fewer (a line still being written).
std::vector<std::string> receivedFields(const std::string& line, std::size_t count);

// Waits until received() counts at least count lines; false if limit passes first.
bool waitForReceived(const std::function<std::size_t()>& received, std::size_t count,
                     std::chrono::milliseconds limit);
