#pragma once

#include "kit/net/Clock.h"
#include "kit/net/Socket.h"

#include <chrono>
#include <stdexcept>
#include <string>

namespace savers::journal {

// Asks the journal to write what it holds to its files, and waits for its answer: the
// varlink call io.systemd.Journal.Synchronize on the journal's stream socket, as
// "journalctl --sync" makes it. The connection, the call and the answer share one bound,
// limit.
class JournalSync {
public:
    static constexpr const char* defaultPath = "/run/systemd/journal/io.systemd.journal";

    // Why a sync failed. gone(): the journal went away (the connection refused or reset, the
    // socket not there): what it held in its queue may have died with it. Otherwise it is
    // still there (it did not answer in time, or answered with an error).
    class Failure : public std::runtime_error {
    public:
        Failure(const std::string& reason, bool gone) : std::runtime_error(reason), wentAway(gone)
        {
        }
        [[nodiscard]] bool gone() const { return wentAway; }

    private:
        bool wentAway;
    };

    // Connects once at the start: the socket is root's alone (mode 0600), and a sync that
    // could never be made must not show up only as failing Saves. Throws std::runtime_error
    // saying why.
    JournalSync(std::string path, std::chrono::milliseconds limit);

    // Returns once the journal has answered that its files are written. Throws Failure when
    // it refused, answered with an error, or took longer than limit.
    void synchronize() const;

    [[nodiscard]] const std::string& path() const { return socketPath; }

private:
    using Clock = kit::net::Clock;

    [[nodiscard]] kit::net::Socket connect(Clock::time_point deadline) const;
    void sendCall(const kit::net::Socket& socket, Clock::time_point deadline) const;
    [[nodiscard]] std::string readReply(const kit::net::Socket& socket,
                                        Clock::time_point deadline) const;
    // What every failed sync begins with, the socket's own errors included.
    [[nodiscard]] std::string label() const;
    [[nodiscard]] std::string failure(const std::string& why) const;

    std::string socketPath;
    std::chrono::milliseconds limit;
};

} // namespace savers::journal
