#pragma once

#include "ISaver.h"
#include "Spool.h"
#include "SpoolLock.h"
#include "SpoolSender.h"
#include "SpoolSize.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// A syslog saver whose Save keeps the message on disk and returns once it is durable; the
// spool's sender carries it to the server. To the program a spooled message is a delivered
// one. The sender's trouble reaches the user the only way a plug-in has: the next Save spools
// its message, then throws a line that says so; the program offers that message again after
// its pause, and this saver, knowing it spooled it, takes it at once.
class SpoolingSaver final : public ISaver {
public:
    struct Settings {
        std::string path;
        std::int64_t maxBytes = defaultSpoolMax;
        std::string destination; // as given, without the settings
    };

    // The time the sender has at the quit to send what waits.
    static constexpr std::chrono::milliseconds drainLimit{5000};

    SpoolingSaver(const Settings& settings,
                  std::unique_ptr<syslogsaver::framing::Transport> transport,
                  syslogsaver::message::MessageFormat format);
    // Gives the sender its time to drain, then says how many messages wait for the next run.
    ~SpoolingSaver() override;
    SpoolingSaver(const SpoolingSaver&) = delete;
    SpoolingSaver& operator=(const SpoolingSaver&) = delete;
    SpoolingSaver(SpoolingSaver&&) = delete;
    SpoolingSaver& operator=(SpoolingSaver&&) = delete;

    void Save(const std::string& message, ImportanceMessage importance) override;

private:
    std::string waiting();

    Settings settings;
    SpoolLock lock;
    Spool spool;
    SpoolSender sender;
    std::uint64_t reported = 0;

    // The message the last Save spooled before it threw: the program's next offer.
    bool answered = false;
    std::string answeredText;
    ImportanceMessage answeredImportance = Low;

    // A message that could not be spooled keeps the time of its first offer.
    bool retrying = false;
    std::string retryText;
    ImportanceMessage retryImportance = Low;
    Spool::Clock::time_point retryTime;
};
