/*
 * Turns a message into wire-ready strings under one shared header, so parts differ only in marker
 * and text.
 */
#include "savers/syslog/message/MessageParts.h"

#include "savers/syslog/message/MessageText.h"

namespace savers::syslog::message {

std::vector<std::string> partsOf(const MessageFormat& format, const std::string& message,
                                 ISaver::ImportanceMessage importance,
                                 const MessageFormat::Moment& moment,
                                 const std::optional<kit::MessageId>& identifier)
{
    const std::string header = format.header(importance, moment, identifier);
    // Repair precedes splitting because U+FFFD can lengthen the text; a 96-byte header leaves 8000
    // bytes per part.
    return splitIntoParts(validUtf8(message), partLimit - header.size(), header);
}

} // namespace savers::syslog::message
