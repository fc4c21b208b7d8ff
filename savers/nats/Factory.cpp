// The plug-in's exports: the NATS JetStream saver for the destination named on the command
// line, with a spool when its settings ask for one, with or without the program's news channel.
#include "include/app/ISaver.h"
#include "kit/saver/SaverFactories.h"
#include "kit/spool/SpoolingSaver.h"
#include "savers/nats/NatsDestination.h"
#include "savers/nats/NatsForwarder.h"
#include "savers/nats/NatsSaver.h"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace {

// With a spool, the sender's thread connects and checks the stream: what it meets there that
// the start would have refused is told at once through news.
ISaver* build(const std::string& argument, ISaverNews* news)
{
    savers::nats::NatsDestination destination = savers::nats::NatsDestination::parse(argument);
    if (!destination.spool.file.empty()) {
        kit::spool::SpoolingSaver::Settings spool;
        spool.path = destination.spool.file;
        spool.maxBytes = destination.spool.maxBytes;
        return new kit::spool::SpoolingSaver(
            spool, std::make_unique<savers::nats::NatsForwarder>(std::move(destination), news),
            news);
    }
    auto saver = std::make_unique<savers::nats::NatsSaver>(std::move(destination));
    if (news != nullptr && !saver->failureAtStart().empty()) {
        news->Tell(saver->failureAtStart() + "; the first delivery tries again");
    }
    return saver.release();
}

} // namespace

APP_SAVER_FACTORIES(build);
