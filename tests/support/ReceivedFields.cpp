/*
 * Reads a file of separator-joined lines into records, turns single fields into numbers and polls
 * a caller's counter until enough has arrived. The file is read anew at each call, and a line with
 * too few separators yields no record.
 */
#include "tests/support/ReceivedFields.h"

#include "tests/support/TestSupport.h"

#include <sstream>
#include <thread>
#include <utility>

namespace {

// The count fields of one line; empty when it has fewer.
std::vector<std::string> receivedFields(const std::string& line, std::size_t count)
{
    std::vector<std::string> fields;
    std::size_t at = 0;
    // Splits off only the first count - 1 fields: with count 3, "a|b|c|d" gives "a", "b" and
    // "c|d".
    while (fields.size() + 1 < count) {
        const std::size_t end = line.find(receivedSeparator, at);
        if (end == std::string::npos) {
            return {};
        }
        fields.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    fields.push_back(line.substr(at));
    return fields;
}

} // namespace

std::vector<std::vector<std::string>> receivedRecords(const std::string& path, std::size_t count)
{
    std::vector<std::vector<std::string>> records;
    std::istringstream all(readFile(path));
    std::string line;
    while (std::getline(all, line)) {
        std::vector<std::string> fields = receivedFields(line, count);
        if (!fields.empty()) {
            records.push_back(std::move(fields));
        }
    }
    return records;
}

std::optional<int> receivedNumber(const std::string& field)
{
    const std::size_t longest = 6; // a severity, a facility or a port
    // At most six digits keep std::stoi within the range of int, so it cannot throw here; a sign
    // or a blank is refused as well.
    if (field.empty() || field.size() > longest ||
        field.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoi(field);
}

bool waitForReceived(const std::function<std::size_t()>& received, std::size_t count,
                     std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    // Counted before the clock is checked, so even a limit of zero gets one look.
    while (received() < count) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
