#pragma once

#include "kit/net/Socket.h"
#include "savers/syslog/connection/ByteStream.h"
#include "savers/syslog/connection/Connector.h"
#include "savers/syslog/framing/Transport.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace savers::syslog::framing {

// A framing over connections that a Connector opens, plain or TLS: a session that the server
// has closed meanwhile is dropped before a message, a new one is opened when there is none,
// and one that fails while sending is dropped, so that the next message connects again. One
// that stalls (kit::net::Stalled) is kept: the session goes on with the frame it had begun.
//
// Session is made from the stream and the limit on each wait, says through usable() whether
// it can still carry a message (found out without waiting; it throws where the server broke
// the protocol), and sends one with send().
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
        guarded([&] { session->send(message); });
    }

    void sendParts(const std::vector<std::string>& parts, std::size_t& sent) override
    {
        guarded([&] { session->sendParts(parts, sent); });
    }

    std::vector<std::uint64_t> sendRun(const std::vector<std::string>& messages) override
    {
        std::vector<std::uint64_t> numbers;
        guarded([&] {
            for (const auto number : session->sendRun(messages, connection::Clock::now() + limit)) {
                numbers.push_back(number);
            }
        });
        return numbers;
    }

    void finishRun(connection::Clock::time_point deadline) override
    {
        if (!session) {
            return;
        }
        try {
            session->finishRun(deadline);
        } catch (const kit::net::Stalled&) {
            throw;
        } catch (const std::exception&) {
            session.reset();
            throw;
        }
    }

    [[nodiscard]] bool runPending() const override { return session && session->stalled(); }

    [[nodiscard]] std::uint64_t connection() override
    {
        dropEnded();
        return session ? connections : 0;
    }

    std::vector<Answer> answers(connection::Clock::time_point deadline) override
    {
        std::vector<Answer> result;
        if constexpr (!Session::answersNothing) {
            if (session) {
                guarded([&] {
                    for (auto& answer : session->answers(deadline)) {
                        result.push_back(
                            Answer{answer.txnr, answer.taken, std::move(answer.reason)});
                    }
                });
            }
        }
        return result;
    }

    [[nodiscard]] std::optional<Delivery> delivery() override
    {
        if constexpr (Session::answersNothing) {
            dropEnded();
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

    void nudge() override
    {
        if constexpr (Session::answersNothing) {
            if (session) {
                session->nudge();
            }
        }
    }

    void resetOnClose() noexcept override
    {
        if (session) {
            session->resetOnClose();
        }
    }

private:
    // Drops a session the server has closed. One where the server broke the protocol is
    // dropped too, and its fault thrown: the line says what the server did.
    void dropEnded()
    {
        if (!session) {
            return;
        }
        bool open = false;
        try {
            open = session->usable();
        } catch (const std::exception&) {
            session.reset();
            throw;
        }
        if (!open) {
            session.reset();
        }
    }

    // Runs work on the session, opened when there is none; a session that fails is dropped,
    // one that only stalls is kept.
    template <typename Work>
    void guarded(const Work& work)
    {
        dropEnded();
        if (!session) {
            session =
                std::make_unique<Session>(connector->open(connection::Clock::now() + limit), limit);
            ++connections;
        }
        try {
            work();
        } catch (const kit::net::Stalled&) {
            throw; // the peer lives: its connection is kept, and the message goes on there
        } catch (const std::exception&) {
            session.reset();
            throw;
        }
    }

    std::unique_ptr<connection::Connector> connector; // before the session: it must outlive it
    std::chrono::milliseconds limit;
    std::unique_ptr<Session> session;
    std::uint64_t connections = 0; // opened so far
};

} // namespace savers::syslog::framing
