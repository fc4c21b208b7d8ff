#pragma once

#include "include/app/ISaver.h"
#include "kit/saver/OfferedMessage.h"
#include "kit/spool/IForwarder.h"
#include "kit/spool/Spool.h"
#include "kit/spool/SpoolLock.h"
#include "kit/spool/SpoolSender.h"
#include "kit/spool/SpoolSize.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kit::spool {

// A network saver whose Save keeps the message on disk and returns once it is durable; the
// spool's sender carries it to the destination through the saver's forwarder. To the program a
// spooled message is a delivered one. Given the program's news channel, the sender tells its
// trouble there when it happens, and so does the teardown its last lines. Without one the
// trouble reaches the user the only other way a plug-in has: the next Save spools its message,
// then throws a line that says so; the program offers that message again after its pause, and
// this saver, knowing it spooled it, takes it at once.
class SpoolingSaver final : public ISaver {
public:
    struct Settings {
        std::string path;
        std::int64_t maxBytes = defaultSpoolMax;
    };

    // The time the sender has at the quit to send what waits.
    static constexpr std::chrono::milliseconds drainLimit{5000};

    // The spool is bound to forwarder->destination(). news, where given, outlives the saver.
    SpoolingSaver(const Settings& settings, std::unique_ptr<IForwarder> forwarder,
                  ISaverNews* news = nullptr);
    // Gives the sender its time to drain, then says how many messages wait for the next run.
    ~SpoolingSaver() override;
    SpoolingSaver(const SpoolingSaver&) = delete;
    SpoolingSaver& operator=(const SpoolingSaver&) = delete;
    SpoolingSaver(SpoolingSaver&&) = delete;
    SpoolingSaver& operator=(SpoolingSaver&&) = delete;

    void Save(const std::string& message, ImportanceMessage importance) override;

private:
    std::string waiting();
    // A line of the teardown: through the news where there is a channel.
    void say(const std::string& line);
    // Where the name no longer leads to the spool open here (removed or renamed, say while
    // the quit waits for a server that is down), the messages that wait move into a spool
    // made afresh at the name, so that the next run sends them. Throws when that cannot be
    // done; the messages read then stay in stranded, for the next call.
    void followName(bool quitting);

    Settings settings;
    ISaverNews* news;
    std::string destination;
    // Declared in this order so that the lock's descriptor opens before the first connection
    // to the file and closes after the last.
    std::optional<SpoolLock> lock;
    std::optional<Spool> spool;
    std::optional<SpoolSender> sender;
    std::unique_ptr<IForwarder> idle; // the forwarder while no sender has it
    std::vector<Spooled> stranded;    // read from a spool that lost its name, not yet kept
    std::uint64_t reported = 0;

    // The message the last Save spooled before it threw: the program's next offer.
    bool answered = false;
    std::string answeredText;
    ImportanceMessage answeredImportance = Low;

    // A message that could not be spooled keeps the time of its first offer; the spool gives
    // it its identifier when it takes it.
    kit::OfferedMessage<> offered;
};

} // namespace kit::spool
