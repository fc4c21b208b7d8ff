// The plug-in's one export: the NATS JetStream saver for the destination named on the command
// line.
#include "ISaver.h"
#include "NatsDestination.h"
#include "NatsSaver.h"

#include <stdexcept>
#include <string>
#include <type_traits>

// Every message is published with its own importance; the base importance is only the
// default the program applies, so this saver has no use for it.
SAVER_FACTORY ISaver* BuildSaver(const std::string& logFileName,
                                 ISaver::ImportanceMessage /*baseImportance*/)
{
    natssaver::NatsDestination destination = natssaver::NatsDestination::parse(logFileName);
    if (!destination.spool.empty() || !destination.spoolMax.empty()) {
        throw std::runtime_error("invalid NATS destination \"" + destination.label() +
                                 "\" (spool= and spool_max= are not taken by this saver yet): "
                                 "without them, a message waits in the program until the "
                                 "stream has acknowledged it");
    }
    return new natssaver::NatsSaver(std::move(destination));
}

static_assert(std::is_same_v<decltype(&BuildSaver), BuildSaverFunction>,
              "BuildSaver must match the signature the program calls");
