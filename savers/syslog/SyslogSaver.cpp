#include "SyslogSaver.h"

#include "MessageText.h"

#include <chrono>
#include <utility>

SyslogSaver::SyslogSaver(std::unique_ptr<Transport> transport, MessageFormat format)
    : transport(std::move(transport)), format(std::move(format))
{
}

void SyslogSaver::Save(const std::string& message, ImportanceMessage messageImportance)
{
    if (parts.empty() || message != text || messageImportance != importance) {
        parts = partsOf(format, message, messageImportance,
                        MessageFormat::Moment::at(std::chrono::system_clock::now()));
        text = message;
        importance = messageImportance;
        sent = 0;
    }
    for (; sent < parts.size(); ++sent) {
        transport->send(parts[sent]);
    }
    parts.clear();
}

std::vector<std::string> SyslogSaver::partsOf(const MessageFormat& format,
                                              const std::string& message,
                                              ImportanceMessage importance,
                                              const MessageFormat::Moment& moment)
{
    const std::string header = format.header(importance, moment);
    std::vector<std::string> pieces = splitIntoParts(validUtf8(message), partLimit - header.size());
    for (std::string& piece : pieces) {
        piece.insert(0, header);
    }
    return pieces;
}
