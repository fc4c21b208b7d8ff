#pragma once

#include "kit/saver/Message.h"
#include "kit/spool/IForwarder.h"
#include "savers/syslog/framing/Transport.h"
#include "savers/syslog/message/MessageFormat.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace savers::syslog {

// The syslog saver's way for the spool: each message formatted as the saver does it, stamped
// with the time of its first Save and the spool's identifier of it, and sent through the transport
// in its parts, runs of them back to back, a window of them unanswered at once. Over tcp:// and
// tls:// a message is taken once the server's TCP has acknowledged the last byte of its run (it is
// in the server's kernel); over RELP once the server answered 200 to each of its parts, and refused
// at a 500. A lost connection throws, and what was in flight goes again; a stall
// (kit::net::Stalled) keeps the connection, and what is on it is waited for there, never sent again
// elsewhere.
class SyslogForwarder final : public kit::spool::IForwarder {
public:
    // At most this much in flight: what may arrive twice after a kill or a lost connection.
    static constexpr kit::spool::Window streamWindow{1024, std::size_t{512} * 1024};
    // librelp's own sender keeps 128 transactions open.
    static constexpr kit::spool::Window relpWindow{128, std::size_t{512} * 1024};
    // One write carries at most this much.
    static constexpr kit::spool::Window run{128, std::size_t{64} * 1024};

    // destination: as given, without its settings.
    SyslogForwarder(std::string destination, std::unique_ptr<framing::Transport> transport,
                    message::MessageFormat format);
    ~SyslogForwarder() override;
    SyslogForwarder(const SyslogForwarder&) = delete;
    SyslogForwarder& operator=(const SyslogForwarder&) = delete;
    SyslogForwarder(SyslogForwarder&&) = delete;
    SyslogForwarder& operator=(SyslogForwarder&&) = delete;

    [[nodiscard]] std::string destination() const override { return name; }
    [[nodiscard]] kit::spool::Window window() const override
    {
        return answered ? relpWindow : streamWindow;
    }
    [[nodiscard]] std::chrono::milliseconds waitLimit() const override
    {
        return framing::waitLimit;
    }

    std::size_t send(const kit::spool::Spooled* first, std::size_t count,
                     kit::spool::Deadline deadline) override;
    std::vector<kit::spool::Outcome> poll(kit::spool::Deadline deadline) override;
    // What is on a connection that lives is kept: sent again there it would arrive twice.
    void abandon() noexcept override { offered = 0; }

private:
    // A message written, or queued behind a stall, on the current connection.
    struct Sent {
        std::int64_t seq = 0;
        kit::MessageId id;
        std::size_t bytes = 0;
        std::uint64_t end = 0; // of its run, once written whole (no answers)
        // Its parts' answer numbers (RELP), the first answeredParts of them answered: a
        // vector, which costs nothing while empty, where a deque allocates for every message.
        std::vector<std::uint64_t> unanswered;
        std::size_t answeredParts = 0;
        [[nodiscard]] bool allAnswered() const { return answeredParts == unanswered.size(); }
        std::string refusal; // the first of its parts' refusals
    };

    // A server that reads at once acknowledges within a couple of milliseconds; one that
    // still holds its acknowledgement after `after` is waiting for its delayed-ACK timer, and
    // is nudged (connection::ByteStream::nudge), twice at most: two small segments make its
    // kernel acknowledge once it has read them. Two in `spacing` at most, whatever the
    // stalls: a TLS server may count the key updates (GnuTLS closes after 8 in a second).
    class Nudges {
    public:
        // True when the acknowledged count has stood still long enough for a nudge.
        bool due(std::uint64_t acknowledged);

    private:
        static constexpr std::chrono::milliseconds after{1};
        static constexpr std::chrono::milliseconds spacing{500};
        static constexpr int most = 2;
        int given = 0;                                                  // in this stall
        std::uint64_t last = std::numeric_limits<std::uint64_t>::max(); // none seen yet
        kit::spool::Deadline::clock::time_point still;
        kit::spool::Deadline::clock::time_point pairBegun;
    };

    std::size_t offerAgain(const kit::spool::Spooled* first, std::size_t count);
    const message::MessageFormat& formatFor(const kit::Origin& origin);
    message::MessageFormat::Moment momentOf(kit::spool::TimePoint time);
    void forget() noexcept;
    void finishRun(kit::spool::Deadline deadline);
    std::vector<kit::spool::Outcome> acknowledged(std::uint64_t bytes);
    std::vector<kit::spool::Outcome> answersBy(kit::spool::Deadline deadline);
    void lost();

    std::string name;
    std::unique_ptr<framing::Transport> transport;
    message::MessageFormat format;
    // The format of the last origin met: a backlog's messages mostly share one.
    kit::Origin stampedOrigin;
    message::MessageFormat stamped;
    // The local time of the last whole second met: a backlog's messages come many a second,
    // and localtime_r takes a lock and reads the zone each time.
    std::chrono::seconds stampedSecond{-1};
    message::MessageFormat::Moment stampedMoment;
    bool answered;                // the server answers each message (RELP)
    std::deque<Sent> flight;      // oldest first
    std::size_t offered = 0;      // of flight, the ones the sender holds as in flight
    std::size_t flightBytes = 0;  // of the texts in flight
    std::uint64_t connection = 0; // the one flight is on
    Nudges nudges;
};

} // namespace savers::syslog
