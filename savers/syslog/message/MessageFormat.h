#pragma once

#include "include/app/ISaver.h"
#include "kit/MessageId.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

namespace savers::syslog::message {

// The part of a syslog message before its text, for one of two formats:
//   Rfc5424: "<PRI>1 2026-12-22T18:30:00.123456+01:00 HOST app PID - - " (RFC 5424, for
//            network servers);
//   Local:   "<PRI>Dec 22 18:30:00 app[PID]: " (the traditional format syslog(3) sends to a
//            local daemon's socket).
// The facility and the app name are the destination's (user and "app" unless it says); the
// severity follows the importance, see severity().
//
// With an SD-ID, an Rfc5424 header carries the message's identifier and the time of its first
// attempt as structured data, [SD-ID id="UUID" first="TIME"], so that a receiver can tell a
// message that came twice (after a lost connection or a kill) from two messages of the same
// text; the parts of a long message share it, each with its "[part K/N]" in the text.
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

    // The SD-ID of the structured data, "name@NUMBER" (RFC 5424 section 7.2.2), where the
    // destination does not turn it off.
    static std::string structuredDataId(const std::string& enterprise);

    // structuredId: the SD-ID the Rfc5424 header carries the identifier under, empty for none.
    MessageFormat(Style style, std::string hostName, long processId, int facility = userFacility,
                  std::string app = "app", std::string structuredId = "");

    // This format for a message typed in another run (one from a spool): that run's process
    // id, 0 where it is not known (RFC 5424's nil value "-", and no "[PID]" in the Local
    // style), and its machine's name as gethostname gave it, empty for this one's.
    [[nodiscard]] MessageFormat from(long otherProcessId, const std::string& otherHost) const;

    // moment: the message's first attempt; identifier: its own, where it has one (the
    // structured data needs one, and is "-" without).
    [[nodiscard]] std::string
    header(ISaver::ImportanceMessage importance, const Moment& moment,
           const std::optional<kit::MessageId>& identifier = std::nullopt) const;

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
    std::string structuredId;
};

} // namespace savers::syslog::message
