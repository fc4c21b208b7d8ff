#include "src/loader/SaverNews.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace app; // the program's classes under test

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the news thread showed, and a gate that holds it inside the show of its first line, as
// standard error that takes nothing (a full pipe, Ctrl-S) holds a write.
class Screen {
public:
    void show(const std::string& line)
    {
        std::unique_lock<std::mutex> lock(mutex);
        shown.push_back(line);
        changed.notify_all();
        changed.wait(lock, [this] { return !held; });
    }
    void hold()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        held = true;
    }
    void release()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            held = false;
        }
        changed.notify_all();
    }
    bool waitForLines(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return shown.size() >= count; });
    }
    std::vector<std::string> lines()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return shown;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> shown;
    bool held = false;
};

// A saver's thread telling while standard error takes nothing goes on at once: the lines wait,
// up to the bound, and one line says how many were left out beyond it.
TEST(SaverNews, TellNeverWaitsForAHeldScreenAndSaysWhatItLeftOut)
{
    Screen screen;
    screen.hold();
    std::vector<std::string> expected;
    {
        SaverNews news([&screen](const std::string& line) { screen.show(line); });
        news.Tell("first");
        ASSERT_TRUE(screen.waitForLines(1));
        const auto began = Clock::now();
        const std::size_t beyond = 5;
        for (std::size_t i = 0; i < SaverNews::maxLines + beyond; ++i) {
            news.Tell("line " + std::to_string(i));
            if (i < SaverNews::maxLines) {
                expected.push_back("line " + std::to_string(i));
            }
        }
        EXPECT_LT(Clock::now() - began, 1s);
        expected.insert(expected.begin(), "first");
        expected.push_back(SaverNews::leftOutLine(beyond));
        screen.release();
    } // the end shows what waits
    EXPECT_EQ(screen.lines(), expected);
}

// News told just before the end, from several threads, is all shown, each thread's in order.
TEST(SaverNews, EndShowsEverythingToldFromAnyThread)
{
    Screen screen;
    const int threads = 4;
    const int each = 50;
    {
        SaverNews news([&screen](const std::string& line) { screen.show(line); });
        std::vector<std::thread> tellers;
        tellers.reserve(threads);
        for (int teller = 0; teller < threads; ++teller) {
            tellers.emplace_back([&news, teller] {
                for (int i = 0; i < each; ++i) {
                    news.Tell(std::to_string(teller) + " " + std::to_string(i));
                }
            });
        }
        for (std::thread& teller : tellers) {
            teller.join();
        }
    }
    const std::vector<std::string> shown = screen.lines();
    ASSERT_EQ(shown.size(), static_cast<std::size_t>(threads * each));
    for (int teller = 0; teller < threads; ++teller) {
        int next = 0;
        for (const std::string& line : shown) {
            if (line.rfind(std::to_string(teller) + " ", 0) == 0) {
                EXPECT_EQ(line, std::to_string(teller) + " " + std::to_string(next++));
            }
        }
        EXPECT_EQ(next, each);
    }
}

} // namespace
