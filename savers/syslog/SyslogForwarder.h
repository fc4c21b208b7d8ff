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
// at a time. Over tcp:// and tls:// a message is taken once the server's TCP has acknowledged
// its last byte (it is in the server's kernel); over RELP once the server answered 200, in
// send. A RELP 500 is a refusal; any other failure throws, as the connection is lost, but for
// a stall (kit::net::Stalled): the connection is kept and the message goes on there next.
class SyslogForwarder final : public kit::spool::IForwarder {
public:
    // destination: as given, without its settings.
    SyslogForwarder(std::string destination, std::unique_ptr<framing::Transport> transport,
                    message::MessageFormat format);
    ~SyslogForwarder() override;
    SyslogForwarder(const SyslogForwarder&) = delete;
    SyslogForwarder& operator=(const SyslogForwarder&) = delete;
    SyslogForwarder(SyslogForwarder&&) = delete;
    SyslogForwarder& operator=(SyslogForwarder&&) = delete;

    [[nodiscard]] std::string destination() const override { return name; }
    [[nodiscard]] kit::spool::Window window() const override { return {}; }
    [[nodiscard]] std::chrono::milliseconds waitLimit() const override
    {
        return framing::waitLimit;
    }

    std::size_t send(const kit::spool::Spooled* first, std::size_t count,
                     kit::spool::Deadline deadline) override;
    std::vector<kit::spool::Outcome> poll(kit::spool::Deadline deadline) override;
    // A message awaited on a connection that lives is kept: sent again there it would arrive
    // twice.
    void abandon() noexcept override { answered.reset(); }

private:
    std::string name;
    std::unique_ptr<framing::Transport> transport;
    message::MessageFormat format;
    std::optional<kit::spool::Outcome> answered; // of the message sent, until polled
    // A message written whole on a connection whose server answers nothing, until the
    // server's TCP has acknowledged its last byte (end) there.
    struct Awaited {
        std::int64_t seq = 0;
        kit::MessageId id;
        std::uint64_t connection = 0;
        std::uint64_t end = 0;
    };
    std::optional<Awaited> awaited;
    kit::MessageId stalledId;  // the message a stalled send left unfinished
    std::size_t partsSent = 0; // of that message, whole on the connection
};

} // namespace syslogsaver
