// An existing stream's settings against the argument, without a server: what the argument
// leaves out is no demand, and a stream that acknowledges nothing is refused whatever it names.
#include "savers/nats/StreamSettings.h"
#include "savers/nats/NatsDestination.h"

#include <gtest/gtest.h>

#include <nats/nats.h>

#include <cstdint>
#include <string>

namespace {

using savers::nats::NatsDestination;

const std::int64_t second = 1000000000;

// A stream unlike every default: three replicas in memory, limits, a window of its own.
jsStreamConfig unusual()
{
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Replicas = 3;
    config.Storage = js_MemoryStorage;
    config.MaxBytes = 1024;
    config.MaxAge = 3600 * second;
    config.Duplicates = 1500 * second / 1000;
    return config;
}

TEST(NatsStreamSettings, WhatTheArgumentLeavesOutIsNoDemand)
{
    const jsStreamConfig config = unusual();
    EXPECT_EQ(savers::nats::streamRefusal(config, NatsDestination::parse("nats://h/ev?stream=S")),
              "");
    EXPECT_EQ(savers::nats::streamSummary(config),
              "3 replicas, memory storage, duplicate window 1500ms");

    const std::string refused = savers::nats::streamRefusal(
        config, NatsDestination::parse("nats://h/ev?stream=S&replicas=1&max_bytes=1K"));
    EXPECT_NE(refused.find(": replicas=1 (the stream has 3); give"), std::string::npos) << refused;
}

TEST(NatsStreamSettings, StreamThatAcknowledgesNothingIsRefusedWhateverIsNamed)
{
    jsStreamConfig config = unusual();
    config.NoAck = true;
    EXPECT_NE(savers::nats::streamRefusal(config, NatsDestination::parse("nats://h/ev?stream=S"))
                  .find("no_ack: true"),
              std::string::npos);
}

TEST(NatsStreamSettings, DurationsAsTheArgumentWritesThem)
{
    struct Case {
        std::int64_t nanoseconds;
        const char* text;
    };
    for (const Case& c :
         {Case{120 * second, "2m"}, Case{90 * second, "90s"}, Case{86400 * second, "1d"},
          Case{7200 * second, "2h"}, Case{second / 10, "100ms"}, Case{1, "1ns"}}) {
        EXPECT_EQ(savers::nats::durationText(c.nanoseconds), c.text) << c.nanoseconds;
    }
}

} // namespace
