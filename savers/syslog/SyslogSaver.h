#pragma once

#include "include/app/ISaver.h"
#include "kit/saver/OfferedMessage.h"
#include "savers/syslog/framing/Transport.h"
#include "savers/syslog/message/MessageFormat.h"
#include "savers/syslog/message/MessageParts.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace savers::syslog {

// Sends each message to a syslog destination, in parts of at most partLimit bytes when it
// is longer, all of them handed to the transport together. A message that failed part-way
// resumes at the first part the transport did not count as taken when the same message is
// offered again, so a retry does not repeat the parts known to be sent. Each message gets its
// identifier at its first attempt, and a retry sends the same one, as the spool's does.
class SyslogSaver final : public ISaver {
public:
    static constexpr std::size_t partLimit = message::partLimit;

    SyslogSaver(std::unique_ptr<framing::Transport> transport, message::MessageFormat format);

    void Save(const std::string& message, ImportanceMessage importance) override;

private:
    std::unique_ptr<framing::Transport> transport;
    message::MessageFormat format;

    // The message in progress: its parts (made at its first attempt) and how many went.
    struct Progress {
        std::vector<std::string> parts;
        std::size_t sent = 0;
    };
    kit::OfferedMessage<Progress> offered;
};

} // namespace savers::syslog
