#pragma once

#include "include/app/ISaver.h"

#include <chrono>
#include <ctime>
#include <string>

namespace syslogsaver::message {

// The part of a syslog message before its text, for one of two formats:
//   Rfc5424: "<PRI>1 2026-12-22T18:30:00.123456+01:00 HOST app PID - - " (RFC 5424, for
//            network servers);
//   Local:   "<PRI>Dec 22 18:30:00 app[PID]: " (the traditional format syslog(3) sends to a
//            local daemon's socket).
// The facility and the app name are the destination's (user and "app" unless it says); the
// severity follows the importance, see severity().
class MessageFormat {
public:
    enum class Style { Rfc5424, Local };

    // A point in time as local time, and its microseconds.
    struct Moment {
        std::tm local{};
        long microseconds = 0;

        static Moment at(std::chrono::system_clock::time_point time);
    };

    static constexpr int userFacility = 1;

    MessageFormat(Style style, std::string hostName, long processId, int facility = userFacility,
                  std::string app = "app");

    // This format for a message typed in another run (one from a spool): that run's process
    // id, 0 where it is not known (RFC 5424's nil value "-", and no "[PID]" in the Local
    // style), and its machine's name as gethostname gave it, empty for this one's.
    [[nodiscard]] MessageFormat from(long otherProcessId, const std::string& otherHost) const;

    [[nodiscard]] std::string header(ISaver::ImportanceMessage importance,
                                     const Moment& moment) const;

    // Low: informational (6), Middle: notice (5), High: warning (4).
    static int severity(ISaver::ImportanceMessage importance);

    // This machine's name as RFC 5424 allows it (printable ASCII without blanks, at most 255
    // bytes), or "-" when it has none.
    static std::string machineName();
    // A name as gethostname gives it, made into one RFC 5424 allows.
    static std::string machineName(const std::string& name);

private:
    Style style;
    std::string hostName;
    long processId;
    int facility;
    std::string app;
};

} // namespace syslogsaver::message
