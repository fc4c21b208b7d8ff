// The plug-in's one export: the NATS JetStream saver for the destination named on the command
// line, with a spool when its settings ask for one.
#include "ISaver.h"
#include "NatsDestination.h"
#include "NatsForwarder.h"
#include "NatsSaver.h"
#include "SpoolingSaver.h"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

// Every message is published with its own importance; the base importance is only the
// default the program applies, so this saver has no use for it.
SAVER_FACTORY ISaver* BuildSaver(const std::string& logFileName,
                                 ISaver::ImportanceMessage /*baseImportance*/)
{
    natssaver::NatsDestination destination = natssaver::NatsDestination::parse(logFileName);
    if (!destination.spool.file.empty()) {
        kit::spool::SpoolingSaver::Settings spool;
        spool.path = destination.spool.file;
        spool.maxBytes = destination.spool.maxBytes;
        return new kit::spool::SpoolingSaver(
            spool, std::make_unique<natssaver::NatsForwarder>(std::move(destination)));
    }
    return new natssaver::NatsSaver(std::move(destination));
}

static_assert(std::is_same_v<decltype(&BuildSaver), BuildSaverFunction>,
              "BuildSaver must match the signature the program calls");
