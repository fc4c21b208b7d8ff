#pragma once

#include "Credentials.h"
#include "ISaver.h"
#include "MessageId.h"
#include "NatsDestination.h"

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace natssaver {

// One message as it goes to the stream: its identifier and first attempt's time are made
// once and sent again unchanged on every retry, so that the stream keeps one copy.
struct Outgoing {
    kit::MessageId id;
    std::string firstTry; // the first Save attempt's time, UTC
    ISaver::ImportanceMessage importance = ISaver::Low;
    std::string text;
};

// A message the stream will never take as it is (larger than the servers or the stream allow):
// sent again, it meets the same answer.
class RefusedMessage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the stream said of a publish it took.
struct Ack {
    std::uint64_t sequence = 0;
    bool duplicate = false; // a copy with the same identifier was there already
};

// The connection to the cluster and the stream that captures the subject: publishes one
// message at a time and returns once the stream has acknowledged it (for a replicated stream,
// once a quorum holds it). A spool's forwarder can wrap it as a window of one.
class StreamPublisher {
public:
    // Each attempt's bound, as the syslog saver's: the connect (TLS included) per server,
    // and the wait for the stream's acknowledgement.
    static constexpr std::chrono::milliseconds connectTimeout{2000};
    static constexpr std::chrono::milliseconds ackTimeout{2000};

    // Reads the files the settings name, then connects and checks the stream (made when
    // missing). A cluster that cannot be reached now is no reason to refuse the start: the
    // first publish connects, and fails its delivery until it can. Throws std::runtime_error
    // for a file it cannot use, a refused TLS handshake, or a stream that does not capture
    // the subject.
    explicit StreamPublisher(NatsDestination destination);
    ~StreamPublisher();
    StreamPublisher(const StreamPublisher&) = delete;
    StreamPublisher& operator=(const StreamPublisher&) = delete;
    StreamPublisher(StreamPublisher&&) = delete;
    StreamPublisher& operator=(StreamPublisher&&) = delete;

    // Throws std::runtime_error on a timeout, no responders, a negative acknowledgement or a
    // lost connection, RefusedMessage where the message itself is too large; an
    // acknowledgement of a duplicate is success.
    Ack publish(const Outgoing& message);

    [[nodiscard]] const NatsDestination& destination() const { return where; }
    // The stream's duplicate window as last seen (zero before the stream was): a message
    // resent later than that after its first publish may be stored twice.
    [[nodiscard]] std::chrono::nanoseconds duplicateWindow() const { return duplicates; }

private:
    struct OptionsFree {
        void operator()(natsOptions* options) const { natsOptions_Destroy(options); }
    };
    struct ConnectionFree {
        void operator()(natsConnection* connection) const;
    };
    struct ContextFree {
        void operator()(jsCtx* context) const { jsCtx_Destroy(context); }
    };

    // Connects and checks the stream when there is no open connection; the refusals that
    // the start must not pass over are thrown as they are.
    void connect();
    void checkStream();
    void useStream(const jsStreamConfig& config);
    void disconnect();

    NatsDestination where;
    std::unique_ptr<Login> login; // before options, whose callbacks point to it
    std::unique_ptr<natsOptions, OptionsFree> options;
    std::unique_ptr<natsConnection, ConnectionFree> connection;
    std::unique_ptr<jsCtx, ContextFree> context; // on connection, so reset before it
    std::chrono::nanoseconds duplicates{0};
    bool streamTold = false; // the start line on an existing stream, said once
};

} // namespace natssaver
