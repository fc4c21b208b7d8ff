#include "src/signals/StopSignals.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <csignal>

using namespace app; // the program's classes under test

namespace {

// Each run counts its own stop signals: a later instance starts from none, while the count
// stays readable once its instance has gone (a stop during start-up is read past the unwind).
TEST(StopSignalsTest, CountsAfreshForEachInstance)
{
    {
        const StopSignals first;
        EXPECT_EQ(StopSignals::count(), 0);
        ASSERT_EQ(raise(SIGTERM), 0);
        EXPECT_EQ(StopSignals::count(), 1);
        EXPECT_EQ(StopSignals::received(), SIGTERM);
        pollfd ready{first.wakeFd(), POLLIN, 0};
        EXPECT_EQ(poll(&ready, 1, 0), 1) << "the wake-up pipe is not readable";
    }
    EXPECT_EQ(StopSignals::received(), SIGTERM);
    const StopSignals second;
    EXPECT_EQ(StopSignals::count(), 0);
    EXPECT_EQ(StopSignals::received(), 0);
}

} // namespace
