#pragma once

#include "IForwarder.h"
#include "MessageFormat.h"
#include "Transport.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace syslogsaver {

// The syslog saver's way for the spool: each message formatted as the saver does it, stamped
// with the time of its first Save, and sent through the transport in its parts. One message
// at a time: syslog has no acknowledgement to pipeline behind, and RELP's is awaited in
// send. A RELP 500 is a refusal; any other failure throws, as the connection is lost, but for
// a stall (kit::net::Stalled): the connection is kept and the message goes on there next.
class SyslogForwarder final : public kit::spool::IForwarder {
public:
    // destination: as given, without its settings.
    SyslogForwarder(std::string destination, std::unique_ptr<framing::Transport> transport,
                    message::MessageFormat format);

    [[nodiscard]] std::string destination() const override { return name; }
    [[nodiscard]] kit::spool::Window window() const override { return {}; }
    [[nodiscard]] std::chrono::milliseconds waitLimit() const override
    {
        return framing::waitLimit;
    }

    std::size_t send(const kit::spool::Spooled* first, std::size_t count,
                     kit::spool::Deadline deadline) override;
    std::vector<kit::spool::Outcome> poll(kit::spool::Deadline deadline) override;
    void abandon() noexcept override { answered.reset(); }

private:
    std::string name;
    std::unique_ptr<framing::Transport> transport;
    message::MessageFormat format;
    std::optional<kit::spool::Outcome> answered; // of the message sent, until polled
    std::int64_t stalledSeq = 0;                 // the message a stalled send left unfinished
    std::size_t partsSent = 0;                   // of that message, whole on the connection
};

} // namespace syslogsaver
