#include "savers/syslog/SyslogSaver.h"

#include <chrono>
#include <utility>

namespace savers::syslog {

using message::MessageFormat;

SyslogSaver::SyslogSaver(std::unique_ptr<framing::Transport> transport, MessageFormat format)
    : transport(std::move(transport)), format(std::move(format))
{
}

void SyslogSaver::Save(const std::string& message, ImportanceMessage messageImportance)
{
    if (parts.empty() || message != text || messageImportance != importance) {
        const auto now = std::chrono::system_clock::now();
        parts = message::partsOf(format, message, messageImportance, MessageFormat::Moment::at(now),
                                 ids.next(now));
        text = message;
        importance = messageImportance;
        sent = 0;
    }
    transport->sendParts(parts, sent);
    parts.clear();
}

} // namespace savers::syslog
