#pragma once

#include "Fd.h"

#include <chrono>
#include <string>

// Asks the journal to write what it holds to its files, and waits for its answer: the
// varlink call io.systemd.Journal.Synchronize on the journal's stream socket, as
// "journalctl --sync" makes it. Each wait is bounded by limit.
class JournalSync {
public:
    static constexpr const char* defaultPath = "/run/systemd/journal/io.systemd.journal";

    // Connects once at the start: the socket is root's alone (mode 0600), and a sync that
    // could never be made must not show up only as failing Saves. Throws std::runtime_error
    // saying why.
    JournalSync(std::string path, std::chrono::milliseconds limit);

    // Returns once the journal has answered that its files are written. Throws
    // std::runtime_error when it refused, answered with an error, or took longer than limit
    // for a step.
    void synchronize() const;

private:
    [[nodiscard]] kit::Fd connect() const;
    void sendCall(int fd) const;
    [[nodiscard]] std::string readReply(int fd) const;
    [[nodiscard]] std::string failure(const std::string& why) const;

    std::string socketPath;
    std::chrono::milliseconds limit;
};
