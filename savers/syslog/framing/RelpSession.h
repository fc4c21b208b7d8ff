#pragma once

#include "savers/syslog/connection/ByteStream.h"
#include "savers/syslog/framing/RelpFrame.h"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace savers::syslog::framing {

// The server sent what RELP has it never send: a frame that is not one, a command other than
// "rsp" and "serverclose", an answer nothing awaits. The session is closed; a new one may do.
class RelpProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One RELP session with a server: opened with the "open" offer exchange, then one
// acknowledged "syslog" command per message. Every wait is bounded by the given limit.
class RelpSession {
public:
    // Opens the session on a connection already made, plain or TLS; throws
    // std::runtime_error naming the destination.
    RelpSession(std::unique_ptr<connection::ByteStream> connection,
                std::chrono::milliseconds limit);
    ~RelpSession();
    RelpSession(const RelpSession&) = delete;
    RelpSession& operator=(const RelpSession&) = delete;
    RelpSession(RelpSession&&) = delete;
    RelpSession& operator=(RelpSession&&) = delete;

    // Returns once the server has acknowledged the message with "200"; throws otherwise,
    // after which the session is of no further use.
    void send(const std::string& message);
    // A message's parts from parts[sent] on, up to runLimit of them sent at once, each its own
    // transaction, sent moved past each part the server has taken with "200"; throws as
    // send() does.
    void sendParts(const std::vector<std::string>& parts, std::size_t& sent);
    // The transactions open at once there: librelp's own sender keeps 128.
    static constexpr std::size_t runLimit = 128;

    // False once the server has closed the session (its "serverclose" or the end of the
    // stream), found out without waiting. Throws RelpProtocolError, closing the session, when
    // the server sent what nobody asked for.
    bool usable();

    // The spool's way: the messages as commands back to back, each its own transaction,
    // without waiting for the answers, which answers() reads. Returns their transaction
    // numbers. A write that stalls leaves the rest queued (stalled() says so): the session
    // lives on, and finishRun() sends the rest, or throws kit::net::Stalled again.
    std::vector<unsigned long> sendRun(const std::vector<std::string>& messages,
                                       connection::Clock::time_point deadline);
    void finishRun(connection::Clock::time_point deadline);
    [[nodiscard]] bool stalled() const { return stream->stalled(); }
    struct Answer {
        unsigned long txnr = 0;
        bool taken = false;
        std::string reason; // of a refusal
    };
    // The answers that arrived to what sendRun sent, in its order, waiting until the deadline
    // for the first; empty once it passed.
    std::vector<Answer> answers(connection::Clock::time_point deadline);

    // The server answers each message itself.
    static constexpr bool answersNothing = false;
    void resetOnClose() noexcept
    {
        broken = true; // no polite close: the reset is the end
        stream->resetOnClose();
    }

private:
    unsigned long nextTxnr();
    // Sends one command and returns the data of the server's answer to it.
    std::string command(const std::string& name, const std::string& data);
    RelpFrame receive(connection::Clock::time_point deadline);
    // Takes what the server sent so far without waiting, a bounded amount of it; false once
    // it closed the stream.
    bool collect();
    // Moves the complete frames read into arrived, each judged by admit().
    void takeFrames();
    // Keeps a frame the server may send now: its close, or the answer next in order. Anything
    // else is a protocol error.
    void admit(RelpFrame frame);
    [[noreturn]] void protocolError(const std::string& what);
    // Inside a catch: gives the session up and throws the error again, a stall as a plain
    // std::runtime_error (the session does not go on after one).
    [[noreturn]] void giveUp();
    // The frame that arrived first, if any.
    std::optional<RelpFrame> nextFrame();
    Answer answerTo(const RelpFrame& frame);

    std::unique_ptr<connection::ByteStream> stream;
    RelpReader reader;
    std::chrono::milliseconds limit;
    unsigned long txnr = 0;
    std::deque<unsigned long> outstanding; // sent by sendRun, not yet answered
    std::optional<unsigned long> awaited;  // the command() whose answer has not arrived
    // Read and admitted, not yet taken: the answers of outstanding in order (runAnswers of
    // them), then the awaited one's, and the server's close. So never more than were asked.
    std::deque<RelpFrame> arrived;
    std::size_t runAnswers = 0;
    bool closing = false; // "serverclose" arrived: nothing after it is read
    bool broken = false;
};

} // namespace savers::syslog::framing
