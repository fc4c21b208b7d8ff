#pragma once

#include "ISaver.h"
#include "MessageFormat.h"
#include "Transport.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// Sends each message to a syslog destination, in parts of at most partLimit bytes when it
// is longer. A message that failed part-way resumes at the part that failed when the same
// message is offered again, so a retry does not repeat the parts already sent.
class SyslogSaver final : public ISaver {
public:
    // rsyslog's default limit on a whole message, header included: its "8k" is 8096 bytes,
    // and anything longer is cut there.
    static constexpr std::size_t partLimit = 8096;

    SyslogSaver(std::unique_ptr<Transport> transport, MessageFormat format);

    void Save(const std::string& message, ImportanceMessage importance) override;

    // The message as it goes out: its header, stamped with moment, before each part.
    static std::vector<std::string> partsOf(const MessageFormat& format, const std::string& message,
                                            ImportanceMessage importance,
                                            const MessageFormat::Moment& moment);

private:
    std::unique_ptr<Transport> transport;
    MessageFormat format;

    // The message in progress: its text and importance as given, the parts still to send.
    std::string text;
    ImportanceMessage importance = Low;
    std::vector<std::string> parts;
    std::size_t sent = 0;
};
