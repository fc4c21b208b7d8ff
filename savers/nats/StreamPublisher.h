#pragma once

#include "include/app/ISaver.h"
#include "kit/MessageId.h"
#include "kit/net/Resolver.h"
#include "kit/saver/Message.h"
#include "savers/nats/Credentials.h"
#include "savers/nats/NatsDestination.h"

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace savers::nats {

// A message the stream will never take as it is (larger than the servers or the stream allow):
// sent again, it meets the same answer.
class RefusedMessage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the same retry would meet again (a refused handshake or login, a stream that is not
// one to use): the start ends on it rather than going on to fail every delivery.
class Refusal : public std::runtime_error {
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
    // The whole wait of the start without a spool: the lookups, then as many servers' connects
    // as fit; the rest are the first delivery's.
    static constexpr std::chrono::milliseconds startLimit{5000};
    // How long publishes may fail in a row on one node before the connection is closed and
    // opened again on the next listed node: a node cut off from the stream's quorum still
    // answers pings, so libnats would stay on it.
    static constexpr std::chrono::milliseconds moveAfter{3000};
    // libnats' pings: a node that stops answering two of them, one a second, is left for the
    // next one of the list.
    static constexpr std::chrono::milliseconds pingInterval{1000};
    static constexpr int maxPingsOut = 2;

    // Reads the files the settings name, then connects and checks the stream (made when
    // missing). A cluster that cannot be reached now is no reason to refuse the start: the
    // first publish connects, and fails its delivery until it can. Throws std::runtime_error
    // for a file it cannot use, a refused TLS handshake, or a stream that does not capture
    // the subject.
    // With connectNow false, nothing connects before the first publish (a spool's sender,
    // whose start must not wait on the network); that publish throws Refusal for what the
    // start would have refused.
    explicit StreamPublisher(NatsDestination destination, bool connectNow = true);
    ~StreamPublisher();
    StreamPublisher(const StreamPublisher&) = delete;
    StreamPublisher& operator=(const StreamPublisher&) = delete;
    StreamPublisher(StreamPublisher&&) = delete;
    StreamPublisher& operator=(StreamPublisher&&) = delete;

    // Throws std::runtime_error on no responders, a negative acknowledgement or a full
    // stream, ISaver::MaybeSaved where the message left and its acknowledgement did not come
    // (a timeout, a connection lost meanwhile), RefusedMessage where the message itself is
    // too large; an acknowledgement of a duplicate is success.
    Ack publish(const kit::Message& message);

    [[nodiscard]] const NatsDestination& destination() const { return where; }
    // The stream's duplicate window as last seen (zero before the stream was): a message
    // resent later than that after its first publish may be stored twice.
    [[nodiscard]] std::chrono::nanoseconds duplicateWindow() const { return duplicates; }
    // Why the start's connect failed, "" when it did not (or was not tried).
    [[nodiscard]] const std::string& failureAtStart() const { return startFailure; }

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
    void connect(bool atStart = false);
    void checkStream();
    void useStream(const jsStreamConfig& config);
    void disconnect();
    // The list handed to libnats for the next connect, from the node at order's front on:
    // names looked up within the connect's bound, where the name's check allows it.
    struct Tried {
        std::string url;   // as libnats got it
        std::size_t place; // of its listed server in order
        std::string name;  // the name or address its certificate must show, over TLS
    };
    std::vector<Tried> serversToTry(std::string& notFound);
    // Throws Refusal for the first of urls whose certificate does not name the server as the
    // TLS savers' rule wants, though libnats would take it: before any login goes out.
    void refuseMisnamedPeers(const std::vector<Tried>& urls, const std::string& failure);
    // A publish that failed at began: once failures have lasted moveAfter and another node
    // is listed, closes the connection so that the next connect starts at the next node.
    // Returns what the line adds.
    std::string failedAt(std::chrono::steady_clock::time_point began);
    // The listed servers, each as "nats://host:port", for the lines that name them.
    [[nodiscard]] std::string listed(std::size_t from = 0, std::size_t count = SIZE_MAX) const;

    NatsDestination where;
    std::unique_ptr<Login> login;            // before options, whose callbacks point to it
    std::vector<std::size_t> order;          // indices into where.servers, the first tried first
    std::vector<kit::net::Resolver> lookups; // one per listed server
    std::vector<Tried> tried;                // what libnats got at the last connect
    bool streamChecked = false;
    std::string startFailure;
    std::optional<std::chrono::steady_clock::time_point> failingSince;
    std::unique_ptr<Credentials> credentials;
    std::unique_ptr<natsOptions, OptionsFree> options;
    std::unique_ptr<natsConnection, ConnectionFree> connection;
    std::unique_ptr<jsCtx, ContextFree> context; // on connection, so reset before it
    std::chrono::nanoseconds duplicates{0};
    bool streamTold = false; // the start line on an existing stream, said once
};

} // namespace savers::nats
