#pragma once

#include "ByteStream.h"
#include "Connector.h"
#include "Socket.h"
#include "Transport.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace syslogsaver::framing {

// A framing over connections that a Connector opens, plain or TLS: a session that the server
// has closed meanwhile is dropped before a message, a new one is opened when there is none,
// and one that fails while sending is dropped, so that the next message connects again. One
// that stalls (kit::net::Stalled) is kept: the session goes on with the frame it had begun.
//
// Session is made from the stream and the limit on each wait, says through usable() whether
// it can still carry a message (found out without waiting), and sends one with send().
template <typename Session>
class SessionTransport final : public Transport {
public:
    explicit SessionTransport(std::unique_ptr<connection::Connector> connector,
                              std::chrono::milliseconds limit = waitLimit)
        : connector(std::move(connector)), limit(limit)
    {
    }

    void send(const std::string& message) override
    {
        if (session && !session->usable()) {
            session.reset();
        }
        if (!session) {
            session =
                std::make_unique<Session>(connector->open(connection::Clock::now() + limit), limit);
            ++connections;
        }
        try {
            session->send(message);
        } catch (const kit::net::Stalled&) {
            throw; // the peer lives: its connection is kept, and the message goes on there
        } catch (const std::exception&) {
            session.reset();
            throw;
        }
    }

    [[nodiscard]] std::optional<Delivery> delivery() override
    {
        if constexpr (Session::answersNothing) {
            if (session && !session->usable()) {
                session.reset();
            }
            if (!session) {
                return Delivery{};
            }
            const connection::ByteStream& stream = session->stream();
            return Delivery{connections, stream.written(),
                            stream.written() - stream.unacknowledged()};
        } else {
            return std::nullopt;
        }
    }

    void resetOnClose() noexcept override
    {
        if (session) {
            session->resetOnClose();
        }
    }

private:
    std::unique_ptr<connection::Connector> connector; // before the session: it must outlive it
    std::chrono::milliseconds limit;
    std::unique_ptr<Session> session;
    std::uint64_t connections = 0; // opened so far
};

} // namespace syslogsaver::framing
