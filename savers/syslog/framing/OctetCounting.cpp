/*
 * Sends syslog messages over one byte stream, each after its length in bytes and a space. send and
 * sendParts build frames and pass them to sendFrames, which remembers the bytes of a stalled send
 * so that a retry doesn't send them twice. sendRun writes a batch without that memory and leaves a
 * stalled rest to finishRun.
 */
#include "savers/syslog/framing/OctetCounting.h"

#include "kit/net/Socket.h"

#include <utility>

namespace savers::syslog::framing {

OctetCountingSession::OctetCountingSession(std::unique_ptr<connection::ByteStream> stream,
                                           std::chrono::milliseconds limit)
    : bytes(std::move(stream)), limit(limit)
{
}

bool OctetCountingSession::usable()
{
    return !bytes->readable();
}

void OctetCountingSession::send(const std::string& message)
{
    // The length counts bytes, not characters: "hello" goes out as "5 hello".
    sendFrames(std::to_string(message.size()) + " " + message);
}

void OctetCountingSession::sendParts(const std::vector<std::string>& parts, std::size_t& sent)
{
    std::size_t size = 0;
    for (std::size_t index = sent; index < parts.size(); ++index) {
        size += parts[index].size() + std::to_string(parts[index].size()).size() + 1;
    }
    std::string frames;
    frames.reserve(size);
    for (std::size_t index = sent; index < parts.size(); ++index) {
        frames += std::to_string(parts[index].size());
        frames += ' ';
        frames += parts[index];
    }
    sendFrames(std::move(frames));
    // Moved only once sendFrames has returned: after a stall sent is unchanged, so the retry
    // builds the same bytes and is recognised.
    sent = parts.size();
}

void OctetCountingSession::sendFrames(std::string frame)
{
    const connection::Clock::time_point deadline = connection::Clock::now() + limit;
    if (bytes->stalled()) {
        // If this throws, stalledFrame is still set, and a later retry is still recognised. After
        // a stalled sendRun it is empty, so a new message's frame goes out behind the run's rest.
        bytes->resume(deadline);
        const bool retry = frame == stalledFrame;
        stalledFrame.clear();
        if (retry) {
            return;
        }
    }
    stalledFrame.clear();
    try {
        bytes->sendAll(frame, deadline);
    } catch (const kit::net::Stalled&) {
        stalledFrame = std::move(frame);
        throw;
    }
}

std::vector<std::uint64_t> OctetCountingSession::sendRun(const std::vector<std::string>& messages,
                                                         connection::Clock::time_point deadline)
{
    // Queued after whatever a stalled run left, so the order holds.
    stalledFrame.clear();
    std::string frames;
    for (const std::string& message : messages) {
        frames += std::to_string(message.size());
        frames += ' ';
        frames += message;
    }
    try {
        bytes->sendAll(frames, deadline);
    } catch (const kit::net::Stalled&) {
        // The rest is queued on the connection, which lives: finishRun sends it.
    }
    return {};
}

void OctetCountingSession::finishRun(connection::Clock::time_point deadline)
{
    if (bytes->stalled()) {
        bytes->resume(deadline);
    }
}

} // namespace savers::syslog::framing
