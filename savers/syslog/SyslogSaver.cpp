/*
 * Cuts each message into its parts once, at its first attempt, and hands them to the transport
 * with a count of those already taken, which lets a repeated Save go on from there.
 */
#include "savers/syslog/SyslogSaver.h"

#include <utility>

namespace savers::syslog {

using message::MessageFormat;

SyslogSaver::SyslogSaver(std::unique_ptr<framing::Transport> transport, MessageFormat format)
    : transport(std::move(transport)), format(std::move(format))
{
}

void SyslogSaver::Save(const std::string& message, ImportanceMessage importance)
{
    auto& attempt = offered.offer(message, importance);
    Progress& progress = attempt.extra;
    if (progress.parts.empty()) {
        progress.parts = message::partsOf(format, message, importance,
                                          MessageFormat::Moment::at(attempt.message.firstTry),
                                          attempt.message.id);
    }
    transport->sendParts(progress.parts, progress.sent);
    // Reached only when sendParts did not throw; after a failure the attempt stays open.
    offered.saved();
}

} // namespace savers::syslog
