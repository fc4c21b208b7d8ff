/*
 * Maps an importance to its syslog severity, where a lower number is more urgent.
 */
#include "kit/saver/Severity.h"

#include <stdexcept>
#include <string>

namespace kit {

namespace {

const int severityWarning = 4;
const int severityNotice = 5;
const int severityInformational = 6;

} // namespace

int severityOf(ISaver::ImportanceMessage importance)
{
    switch (importance) {
    case ISaver::Low:
        return severityInformational;
    case ISaver::Middle:
        return severityNotice;
    case ISaver::High:
        return severityWarning;
    }
    // Reached by a value that matches no case, such as an odd number cast to the enum.
    throw std::runtime_error("invalid importance value " +
                             std::to_string(static_cast<int>(importance)));
}

} // namespace kit
