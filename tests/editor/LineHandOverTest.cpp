// The hand-over of the worker's lines to the main thread while a line is being edited.
#include "src/editor/LineHandOver.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace app; // the program's classes under test

namespace {

// Polls with a zero timeout, so it tells whether the descriptor has input right now and never
// waits; a poll error (-1) also counts as not readable.
bool readable(int fd)
{
    pollfd wake{fd, POLLIN, 0};
    return poll(&wake, 1, 0) > 0;
}

TEST(LineHandOverTest, DeclinesWhenNoLineIsBeingEdited)
{
    LineHandOver handOver;
    EXPECT_FALSE(handOver.offer("before"));
    handOver.startEditing();
    handOver.stopEditing([](const std::vector<std::string>&) {});
    EXPECT_FALSE(handOver.offer("after"));
    EXPECT_FALSE(readable(handOver.wakeFd()));
}

TEST(LineHandOverTest, HandsOverInOrderAndWakesTheReader)
{
    LineHandOver handOver;
    handOver.startEditing();
    EXPECT_TRUE(handOver.offer("one"));
    EXPECT_TRUE(handOver.offer("two"));
    EXPECT_TRUE(readable(handOver.wakeFd()));
    EXPECT_EQ(handOver.take(), (std::vector<std::string>{"one", "two"}));
    // take() has to clear the wake-up along with the lines, or a main thread polling this
    // descriptor would keep waking for an empty queue.
    EXPECT_FALSE(readable(handOver.wakeFd()));
    EXPECT_TRUE(handOver.take().empty());
}

TEST(LineHandOverTest, DeclinesWhenTheBacklogIsFull)
{
    LineHandOver handOver;
    handOver.startEditing();
    for (std::size_t i = 0; i < LineHandOver::maxLines; ++i) {
        ASSERT_TRUE(handOver.offer(std::to_string(i)));
    }
    EXPECT_FALSE(handOver.offer("one too many"));
    // Taking the lines frees the whole backlog, so a single line of exactly maxBytes fits again,
    // and one byte more is declined.
    handOver.take();
    EXPECT_TRUE(handOver.offer(std::string(LineHandOver::maxBytes, 'x')));
    EXPECT_FALSE(handOver.offer("x"));
}

TEST(LineHandOverTest, StopShowsWhatIsLeftBeforeAnyLineIsWrittenDirectly)
{
    LineHandOver handOver;
    handOver.startEditing();
    const int count = 2000;
    std::vector<std::string> direct; // written by the worker alone
    std::thread worker([&] {
        for (int i = 0; i < count; ++i) {
            if (!handOver.offer(std::to_string(i))) {
                direct.push_back(std::to_string(i));
            }
        }
    });
    // Races with the worker on purpose: this may get no lines, some or all of them, and the rest
    // must turn up in the stop callback or in direct.
    std::vector<std::string> shown = handOver.take();
    handOver.stopEditing([&shown](const std::vector<std::string>& left) {
        shown.insert(shown.end(), left.begin(), left.end());
    });
    worker.join();

    // The numbers come out in order only if each queued line precedes each declined one: with 0 to
    // 499 taken here and 500 to 799 left at the stop, direct must start at 800. It is read after
    // the join, so it needs no lock.
    shown.insert(shown.end(), direct.begin(), direct.end());
    ASSERT_EQ(shown.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(shown[static_cast<std::size_t>(i)], std::to_string(i));
    }
}

// The main thread shows what is left on a terminal that takes no output (Ctrl-S): the worker,
// which holds the queue meanwhile, must not wait for it.
TEST(LineHandOverTest, OfferDoesNotWaitWhileTheLinesLeftAreShown)
{
    LineHandOver handOver;
    handOver.startEditing();
    ASSERT_TRUE(handOver.offer("left"));
    std::promise<void> showing;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::vector<std::string> shown;
    std::thread mainThread([&] {
        handOver.stopEditing([&](const std::vector<std::string>& lines) {
            // Only the first batch blocks. The line offered meanwhile arrives in a second call,
            // where shown is no longer empty; setting the promise again there would throw.
            if (shown.empty()) {
                showing.set_value();
                released.wait(); // the write to the terminal that does not return
            }
            shown.insert(shown.end(), lines.begin(), lines.end());
        });
    });
    // Waits until the callback is running, so the offer below falls within the showing.
    showing.get_future().wait();
    std::future<bool> offered =
        std::async(std::launch::async, [&handOver] { return handOver.offer("while shown"); });
    // The time limit turns a blocked offer() into a failed test instead of a hang. The release and
    // the join come before the ASSERT, which returns from the test on failure: destroying a thread
    // not yet joined would end the whole program.
    const bool returned = offered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    mainThread.join();

    ASSERT_TRUE(returned) << "offer() waited for the lines being shown";
    EXPECT_TRUE(offered.get());
    EXPECT_EQ(shown, (std::vector<std::string>{"left", "while shown"}));
    EXPECT_FALSE(handOver.offer("after"));
}

} // namespace
