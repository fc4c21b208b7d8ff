#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What a private rsyslogd's template writes: one line a message, its fields joined by '|'.

const char receivedSeparator = '|';

// The fields of every whole line of the file at path, count each, the last one the rest of
// the line whatever it holds; a line still being written is left out.
std::vector<std::vector<std::string>> receivedRecords(const std::string& path, std::size_t count);

// A number field of a record: digits only, or nothing. A line of the file that is no record
// (a server that takes whatever comes writes a TLS handshake's bytes as messages, line
// breaks and all) has text where the number should be.
std::optional<int> receivedNumber(const std::string& field);

// Waits until received() counts at least count lines; false if limit passes first.
bool waitForReceived(const std::function<std::size_t()>& received, std::size_t count,
                     std::chrono::milliseconds limit);
