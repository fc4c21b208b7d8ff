#pragma once

#include "savers/nats/NatsDestination.h"

#include <nats/nats.h>

#include <string>

namespace savers::nats {

// The settings of a stream the saver makes, as the argument gives them (file storage, the
// server's own duplicate window unless named). Points into destination and subjects.
jsStreamConfig streamToMake(const NatsDestination& destination, const char** subjects);

// Why an existing stream that captures the subject cannot be used: it acknowledges nothing,
// or differs from a setting the argument names (both values said); empty when it can be.
std::string streamRefusal(const jsStreamConfig& config, const NatsDestination& destination);

// What the start says of an existing stream taken as it is: "1 replica, memory storage,
// duplicate window 2m".
std::string streamSummary(const jsStreamConfig& config);

// A duration of the stream's (nanoseconds) as the argument writes one: "2m", "3s", "1500ms".
std::string durationText(std::int64_t nanoseconds);

} // namespace savers::nats
