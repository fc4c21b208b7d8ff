#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The test's own libnats client: makes streams and reads back what a stream holds, message by
// message with its headers, straight from the stream.
class StreamReader {
public:
    struct Stored {
        std::uint64_t sequence = 0;
        std::string subject;
        std::string data;
        std::string id; // Nats-Msg-Id
        std::string importance;
        std::string time;
    };

    // For TLS: the authority of servers named localhost, and the client's certificate.
    struct Tls {
        std::string ca;
        std::string cert;
        std::string key;
    };

    // wait bounds each JetStream request (libnats' 5 s where zero): short, a count polled
    // during an election is current within it.
    explicit StreamReader(const std::vector<std::string>& urls, const Tls* tls = nullptr,
                          std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    ~StreamReader();
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;
    StreamReader(StreamReader&&) = delete;
    StreamReader& operator=(StreamReader&&) = delete;

    // maxMessages > 0 makes a stream that keeps at most that many and refuses new ones
    // once full (discard new).
    void addStream(const std::string& name, const std::string& subjects, int replicas,
                   std::int64_t maxMessages = 0);
    // False when there is no such stream.
    [[nodiscard]] bool exists(const std::string& stream);
    // Every message of the stream in its order; throws std::runtime_error when it cannot.
    std::vector<Stored> messages(const std::string& stream);
    // The stream's message count, or -1 while it cannot be asked (a leader being elected).
    std::int64_t count(const std::string& stream);
    // True once the stream holds at least wanted messages.
    bool waitForCount(const std::string& stream, std::int64_t wanted, std::chrono::seconds limit);
    // The server name of the stream's leader, "n1" to "n3".
    std::string leader(const std::string& stream);

private:
    natsConnection* connection = nullptr;
    jsCtx* context = nullptr;
};
