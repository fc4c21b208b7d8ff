/*
 * Runs a real SaveThread against the recording plug-in and judges it by what the plug-in wrote
 * down. A test passes texts to the queue, whose worker hands them to the loaded saver; markers in
 * a text, such as "#fail-once", make the plug-in refuse or dawdle. The plug-in appends its
 * attempts to a record file, which the tests read back for order, kind and time, while captured
 * standard error shows what was reported. The queue borrows the fixture's library and reporter, so
 * it must be gone before they are; being local to the test body, it is.
 */
#include "src/queue/SaveThread.h"

#include "src/console/SaveReporter.h"
#include "src/loader/SaverLib.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace app; // the program's classes under test

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;

// The recording plug-in stamps its lines with this same clock.
long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

long long ns(std::chrono::nanoseconds duration)
{
    return duration.count();
}

// Gives an optional and not a bare index, because position 0 is a valid find: callers test whether
// there is a value, not whether the number is zero. A text that failed and was then retried is
// found once under "fail" and once under "save".
std::optional<std::size_t> firstIndex(const std::vector<Event>& events, const std::string& kind,
                                      const std::string& text)
{
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind == kind && events[i].text == text) {
            return i;
        }
    }
    return std::nullopt;
}

// True once the saver was handed the text, whether it took it or refused it. This is how tests
// prove that a message never overtook the head of the queue.
bool offered(const std::vector<Event>& events, const std::string& text)
{
    return firstIndex(events, "save", text) || firstIndex(events, "fail", text);
}

// Counts attempts, not messages: one text refused six times adds six to "fail".
std::size_t countKind(const std::vector<Event>& events, const std::string& kind)
{
    return textsOf(events, kind).size();
}

// A queue needs a loaded saver: the recording plug-in, recording into the test's own folder.
class SaveThreadTest : public testing::Test {
protected:
    SaveThreadTest()
    {
        // The plug-in must lie in the folder, and the folder must be the working one, before
        // SaverLib is built, since the loader looks for libsaver.so there only.
        dir.installPlugin(pluginPath("recording"));
        const CurrentDir here(dir.path());
        lib = std::make_unique<SaverLib>(record, ISaver::Middle);
    }

    std::vector<Event> events() const { return readRecord(record); }

    // Polls the record until the condition holds; false once the limit has passed.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& condition,
                 std::chrono::milliseconds limit = 5s) const
    {
        // The limit is checked after the condition, so the record is read at least once however
        // short the limit. A read that throws counts as "not yet" and is tried again until the
        // deadline.
        const auto deadline = Clock::now() + limit;
        for (;;) {
            try {
                if (condition(events())) {
                    return true;
                }
            } catch (const std::exception&) {
                // a line caught half written; read again
            }
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // The order of these members matters. The record's path is made from dir, and destruction runs
    // backwards, so the library is unloaded, writing its last line, while dir still exists.
    TempDir dir;
    const std::string record = dir.file("record");
    // Held by pointer because it can be built only in the constructor's body, after the plug-in is
    // installed.
    std::unique_ptr<SaverLib> lib;
    SaveReporter reporter{ErrorOutput::Target::plain}; // each report a plain line
};

TEST_F(SaveThreadTest, AFailedDeliveryIsRetriedInPlaceAfterThePause)
{
    StderrCapture errors;
    SaveThread queue(*lib, reporter);
    queue.save("first", ISaver::Low);
    queue.save("second #fail-once", ISaver::Middle);
    queue.save("third", ISaver::High);
    // Three saves can be reached only after the retry, so the record is complete for the checks
    // below.
    ASSERT_TRUE(waitFor([](const auto& e) { return countKind(e, "save") == 3; }));

    const std::vector<Event> e = events();
    EXPECT_THAT(textsOf(e, "save"), ElementsAre("first", "second #fail-once", "third"));
    EXPECT_THAT(textsOf(e, "fail"), ElementsAre("second #fail-once"));
    EXPECT_EQ(errors.text(), "refused: second #fail-once\n");

    const auto failed = firstIndex(e, "fail", "second #fail-once");
    const auto retried = firstIndex(e, "save", "second #fail-once");
    const auto third = firstIndex(e, "save", "third");
    ASSERT_TRUE(failed && retried && third);
    EXPECT_LT(*retried, *third) << "the third message was offered while the second was pending";
    EXPECT_EQ(e[*failed].importance, "Middle");
    EXPECT_EQ(e[*retried].importance, "Middle");
    EXPECT_EQ(e[*third].importance, "High");

    // Both stamps are taken as the plug-in's Save begins, so the gap covers the whole pause
    // between the two attempts. The upper bound is loose, to allow for a busy machine.
    const long long gap = e[*retried].ns - e[*failed].ns;
    EXPECT_GE(gap, ns(500ms)) << "retried without the pause";
    EXPECT_LT(gap, ns(5s));
}

// The plug-in throws an int here, which carries no text to report, hence the fixed line "unknown
// error". The later saves show that the worker outlived it and retried as usual.
TEST_F(SaveThreadTest, AForeignExceptionIsAFailedDeliveryToo)
{
    StderrCapture errors;
    SaveThread queue(*lib, reporter);
    queue.save("odd #throw-int", ISaver::Low);
    queue.save("after", ISaver::Low);
    ASSERT_TRUE(waitFor([](const auto& e) { return countKind(e, "save") == 2; }));

    const std::vector<Event> e = events();
    EXPECT_THAT(textsOf(e, "fail"), ElementsAre("odd #throw-int"));
    EXPECT_THAT(textsOf(e, "save"), ElementsAre("odd #throw-int", "after"));
    EXPECT_EQ(errors.text(), "unknown error\n");
}

TEST_F(SaveThreadTest, DeliversAnEmptyText)
{
    SaveThread queue(*lib, reporter);
    queue.save("", ISaver::High);
    ASSERT_TRUE(waitFor([](const auto& e) { return countKind(e, "save") == 1; }));

    const std::vector<Event> e = events();
    // The kind must match as well as the text, so another record line with an empty text is not
    // taken for the delivery.
    const auto saved = firstIndex(e, "save", "");
    ASSERT_TRUE(saved);
    EXPECT_EQ(e[*saved].importance, "High");
}

TEST_F(SaveThreadTest, DestroyingAnIdleQueueReturnsQuickly)
{
    // On the heap so that the destructor alone can be timed.
    auto queue = std::make_unique<SaveThread>(*lib, reporter);
    const auto start = Clock::now();
    queue.reset();
    EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(SaveThreadTest, DestroyingAQueueDeliversEverythingPendingFirst)
{
    const std::vector<std::string> texts = {"one", "", "three", "four", "five"};
    {
        // The closing brace of this block is the step under test: the destructor returns only
        // after the drain, so the record is read below without polling.
        SaveThread queue(*lib, reporter);
        for (const std::string& text : texts) {
            queue.save(text, ISaver::Middle);
        }
    }
    const std::vector<Event> e = events();
    EXPECT_EQ(textsOf(e, "save"), texts);

    // One message per tick, also while draining. The ticks are 100 ms apart; a late wake-up
    // may bring the next delivery closer, never closer than half a poll (less a little for the
    // time between the worker's clock and the saver's).
    long long previous = 0;
    for (const Event& event : e) {
        if (event.kind != "save") {
            continue;
        }
        // Zero means no delivery seen yet, so the first one has nothing to be compared with. With
        // ticks 100 ms apart the floor is 100 / 2 - 5 = 45 ms.
        if (previous != 0) {
            EXPECT_GE(event.ns - previous, ns(SaveThread::pollInterval / 2 - 5ms))
                << event.text << " came too soon";
        }
        previous = event.ns;
    }
}

// The worker keeps to its schedule: the time each Save takes (40 ms here) does not stretch
// the period, as a sleep after each delivery would (140 ms a message).
TEST_F(SaveThreadTest, ASlowSaverStillGetsOneDeliveryPerTick)
{
    const std::size_t count = 6;
    {
        SaveThread queue(*lib, reporter);
        for (std::size_t i = 0; i < count; ++i) {
            queue.save("#slow " + std::to_string(i), ISaver::Low);
        }
    }
    std::vector<long long> delivered;
    for (const Event& event : events()) {
        if (event.kind == "save") {
            delivered.push_back(event.ns);
        }
    }
    ASSERT_EQ(delivered.size(), count);
    // The plug-in stamps a save before it sleeps, so six deliveries span five periods. The bounds
    // are 5 * 45 = 225 ms and 5 * 130 = 650 ms; a sleep added after each Save would take about 5 *
    // 140 = 700 ms and fail.
    const long long span = delivered.back() - delivered.front();
    const auto gaps = static_cast<long long>(count - 1);
    EXPECT_GE(span, gaps * ns(SaveThread::pollInterval / 2 - 5ms));
    EXPECT_LT(span, gaps * ns(130ms)) << "the Save's time was added to each period";
}

TEST_F(SaveThreadTest, StopGivesUpOnAHeadThatNeverSucceeds)
{
    const std::string head = "head #fail-always";
    StderrCapture errors;
    SaveThread queue(*lib, reporter);
    queue.save(head, ISaver::High);
    queue.save("behind", ISaver::Low);
    // While the queue runs there is no limit: let it fail more often than the stop allows.
    ASSERT_TRUE(waitFor([](const auto& e) { return countKind(e, "fail") >= 6; }, 10s));

    const auto start = Clock::now();
    const bool allSaved = queue.stop();
    const auto took = Clock::now() - start;
    EXPECT_FALSE(allSaved);
    // At least six failures came before the stop, yet the drain must still last four pauses:
    // earlier failures do not use up the attempts it allows.
    EXPECT_GE(took, 4 * SaveThread::failurePause) << "gave up after too few attempts";
    EXPECT_LT(took, 10s);

    const std::vector<Event> e = events();
    EXPECT_FALSE(offered(e, "behind")) << "delivered ahead of the failing head";
    // How often the head failed depends on timing, so the refusals expected are counted from the
    // record. After them come the messages given up, in queue order.
    std::string expected;
    for (std::size_t i = 0; i < countKind(e, "fail"); ++i) {
        expected += "refused: " + head + "\n";
    }
    expected += "Not saved (High): " + head + "\nNot saved (Low): behind\n";
    EXPECT_EQ(errors.text(), expected);
}

TEST_F(SaveThreadTest, StopGivesUpAtOnceWhenAskedTo)
{
    StderrCapture errors;
    SaveThread queue(*lib, reporter);
    queue.save("stuck #fail-always", ISaver::Middle);
    queue.save("next", ISaver::Low);

    const auto start = Clock::now();
    // The predicate says yes from the first time it is asked, so the drain has no attempts to wait
    // for.
    const bool allSaved = queue.stop([] { return true; });
    const auto took = Clock::now() - start;
    EXPECT_FALSE(allSaved);
    EXPECT_LT(took, 1500ms) << "the drain went on after it was told to give up";

    // Only the end is compared, as the number of refusals printed before it varies.
    EXPECT_THAT(errors.text(),
                EndsWith("Not saved (Middle): stuck #fail-always\nNot saved (Low): next\n"));
    EXPECT_FALSE(offered(events(), "next"));
}

TEST_F(SaveThreadTest, StopWithAHealthySaverDeliversAllAndSaysSo)
{
    // The first case passes an empty std::function, which stop must accept and take as no wish to
    // give up.
    const std::vector<std::pair<const char*, std::function<bool()>>> predicates = {
        {"no predicate", {}},
        {"never give up", [] { return false; }},
    };
    for (const auto& [name, giveUpNow] : predicates) {
        SCOPED_TRACE(name);
        // Both cases append to the same record, so the case's name is part of the text; otherwise
        // the second could pass on the first one's deliveries.
        const std::vector<std::string> texts = {std::string(name) + " 1", std::string(name) + " 2"};
        SaveThread queue(*lib, reporter);
        for (const std::string& text : texts) {
            queue.save(text, ISaver::Low);
        }
        EXPECT_TRUE(queue.stop(giveUpNow));
        const std::vector<Event> e = events();
        for (const std::string& text : texts) {
            EXPECT_TRUE(firstIndex(e, "save", text)) << text << " was not delivered";
        }
    }
}

TEST_F(SaveThreadTest, SaveDuringAFailurePauseReturnsWhenThePauseEnds)
{
    StderrCapture errors;
    SaveThread queue(*lib, reporter);
    queue.save("slow #fail-once", ISaver::Middle);
    ASSERT_TRUE(waitFor([](const auto& e) { return countKind(e, "fail") == 1; }));
    const auto failed = firstIndex(events(), "fail", "slow #fail-once");
    ASSERT_TRUE(failed);
    // The record is read afresh, but the index still holds because lines are only ever appended.
    const long long failedAt = events()[*failed].ns;

    // Called while the worker sits in its pause. The wait is measured from the plug-in's own stamp
    // of the failure, so the delay in noticing it by polling does not count against the pause.
    queue.save("later", ISaver::Low);
    const long long returnedAt = nowNs();
    EXPECT_GE(returnedAt - failedAt, ns(500ms)) << "save did not wait for the pause";
    EXPECT_LT(returnedAt - failedAt, ns(5s));
}

} // namespace

namespace {

// ---- The byte budget ----

struct BudgetCase {
    const char* name;
    // In bytes; a message is charged for its overhead as well as its text.
    std::size_t budget;
    std::vector<std::string> texts;
};

// With the budget spent, each save waits until the worker has taken the message ahead of it.
TEST_F(SaveThreadTest, ASpentBudgetMakesSaveWaitForRoom)
{
    const std::string hundred(100, 'x');
    const std::vector<BudgetCase> cases = {
        {"room for one",
         hundred.size() + SaveThread::messageOverhead,
         {hundred + " 1", hundred + " 2", hundred + " 3"}},
        // Each is larger than the whole budget, so it enters only an empty queue.
        {"larger than the budget", 10, {hundred + " a", hundred + " b"}},
        // Empty texts cost their overhead.
        {"empty texts", SaveThread::messageOverhead, {"", "", ""}},
    };
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty record. Removing the file under a loaded plug-in works
        // because it opens the path anew, creating it if needed, for each line.
        std::filesystem::remove(record);
        std::vector<long long> returned;
        {
            SaveThread queue(*lib, reporter, SaveThread::Settings{c.budget, {}});
            for (const std::string& text : c.texts) {
                queue.save(text, ISaver::Low);
                returned.push_back(nowNs());
            }
        }
        const std::vector<Event> e = events();
        // Must be an ASSERT: it also ensures that delivered has an entry for each index used
        // below.
        ASSERT_EQ(textsOf(e, "save"), c.texts);
        std::vector<long long> delivered;
        for (const Event& event : e) {
            if (event.kind == "save") {
                delivered.push_back(event.ns);
            }
        }
        // Starts at 1, as the first save finds an empty queue and has nothing to wait for. Save 1
        // may return only once message 0 was delivered, save 2 only once message 1 was.
        for (std::size_t i = 1; i < c.texts.size(); ++i) {
            EXPECT_GE(returned[i], delivered[i - 1]) << "save " << i << " did not wait for room";
        }
    }
}

TEST_F(SaveThreadTest, AStopRequestEndsTheWaitForRoomAndQueuesTheMessage)
{
    StderrCapture errors;
    // Written by the stopper thread and read through the queue's predicate. It is declared before
    // the queue, which keeps a reference to it, so that it outlives the queue.
    std::atomic<bool> stopping{false};
    SaveThread queue(*lib, reporter,
                     SaveThread::Settings{10, [&stopping] { return stopping.load(); }});
    // At 18 bytes it is over the budget of 10 and gets in only because the queue is empty. It
    // never succeeds, so only the stop request can end the next save's wait.
    queue.save("stuck #fail-always", ISaver::Low); // holds the only room for good
    std::thread stopper([&stopping] {
        std::this_thread::sleep_for(300ms);
        stopping = true;
    });
    const auto start = Clock::now();
    queue.save("in hand", ISaver::High);
    const auto waited = Clock::now() - start;
    stopper.join();
    EXPECT_GE(waited, 300ms);
    // The poll for the stop, and at worst a failure pause that holds the lock.
    EXPECT_LT(waited, 300ms + 5 * SaveThread::roomPoll + 4 * SaveThread::failurePause);
    // The failing head still counts as pending, and the message in hand was queued over the budget
    // and not dropped.
    EXPECT_EQ(queue.pendingCount().load(), 2U);
    EXPECT_FALSE(queue.stop([] { return true; }));
    EXPECT_THAT(errors.text(), HasSubstr("Not saved (High): in hand\n"));
}

TEST_F(SaveThreadTest, SaveRejectsAnInvalidImportance)
{
    SaveThread queue(*lib, reporter);
    // Both values go to the same queue, so the second call also shows that the first throw left it
    // usable.
    for (const int value : {3, -1}) {
        EXPECT_THROW(queue.save("odd", static_cast<ISaver::ImportanceMessage>(value)),
                     std::runtime_error)
            << value;
    }
    // The refusal comes before anything is queued, so the stop below has nothing to give up and
    // returns true.
    EXPECT_EQ(queue.pendingCount().load(), 0U);
    EXPECT_TRUE(queue.stop());
    EXPECT_FALSE(offered(events(), "odd"));
}

} // namespace
