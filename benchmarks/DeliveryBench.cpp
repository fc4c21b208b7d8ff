// What a delivery costs the console: the wait of a save that meets one, and the drain rate.
//
//   delivery_bench [seconds per round] [rounds]      (run it on a real disk, not a tmpfs)
//
// Meeting a delivery: the caller saves a 100-byte message every 50 us while the worker
// delivers ten a second, each delivery 1 ms of CPU time (benchmarks/BusySaver.cpp), so that
// what a save waits for beyond the rest of that millisecond is the lock's hand-over. The
// contenders, interleaved round by round: the save queue itself; a plain std::mutex held
// across the same deliveries on the same schedule (the floor: nothing wakes a waiter sooner
// than the futex that mutex sleeps on); and the lock the queue had before, a try_lock that
// retries after 5 ms sleeps, for comparison. Each line gives the
// save's percentiles over all saves, and over the saves made while the worker was inside a
// Save ("met"), each beside the floor's, and for those the hand-over: from the end of the Save
// they met (the busy saver records it) to their return. Each delivery meets one save: the saves
// that fell behind meanwhile follow at once, unhindered.
//
// Drain: 51 messages queued, then the stop, which waits for the drain, with the default saver,
// which writes and syncs each message into a log in the working folder; the rate comes from
// the time stamps it wrote (milliseconds, local time), against the ceiling of 10/s.
#include "benchmarks/LoadSaver.h"
#include "benchmarks/StandardErrorMuted.h"
#include "include/app/ISaver.h"
#include "src/console/SaveReporter.h"
#include "src/loader/SaverLib.h"
#include "src/queue/SaveThread.h"

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace app; // the program's classes under test

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string logName = "delivery_bench.log";
const std::string message(100, 'm');
constexpr auto pace = 50us;
// The shares of the times percentile reports: the median and p99.9.
const double median = 0.5;
const double tail = 0.999;
const double nanosPerMicro = 1000.0;
const long minutesPerHour = 60;
const long secondsPerMinute = 60;
const long millisPerSecond = 1000;
// The deliveries a second the worker's schedule allows.
const double drainCeiling = 10.0;
const std::size_t folderTextSize = 4096;

// The same queue and schedule as the save queue's, under a lock of the given kind.
template <class Mutex, bool polling>
class ReferenceQueue {
public:
    explicit ReferenceQueue(SaverLib& lib) : lib(lib), worker([this] { run(); }) {}
    ~ReferenceQueue()
    {
        running = false;
        worker.join();
    }
    ReferenceQueue(const ReferenceQueue&) = delete;
    ReferenceQueue& operator=(const ReferenceQueue&) = delete;
    ReferenceQueue(ReferenceQueue&&) = delete;
    ReferenceQueue& operator=(ReferenceQueue&&) = delete;

    void save(const std::string& text, ISaver::ImportanceMessage importance)
    {
        lock();
        queue.push_back(Msg{text, importance});
        mutex.unlock();
    }

private:
    struct Msg {
        std::string text;
        ISaver::ImportanceMessage importance;
    };

    void lock()
    {
        if constexpr (polling) {
            while (!mutex.try_lock()) {
                std::this_thread::sleep_for(5ms);
            }
        } else {
            mutex.lock();
        }
    }

    void run()
    {
        auto tick = Clock::now() + SaveThread::pollInterval;
        while (running) {
            std::this_thread::sleep_until(tick);
            tick += SaveThread::pollInterval;
            lock();
            if (!queue.empty()) {
                const Msg head = queue.front();
                try {
                    lib.Save(head.text, head.importance);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "%s\n", e.what());
                }
                queue.pop_front();
            }
            mutex.unlock();
        }
    }

    SaverLib& lib;
    Mutex mutex;
    std::list<Msg> queue;
    std::atomic<bool> running{true};
    std::thread worker;
};

using PlainMutexQueue = ReferenceQueue<std::mutex, false>;
using PollingQueue = ReferenceQueue<std::mutex, true>;

struct Contender {
    const char* name;
    std::vector<long> all;      // every save's time, ns
    std::vector<long> met;      // the saves made while the worker was inside a Save
    std::vector<long> handOver; // for those: from the end of that Save to the save's return
};

// When the busy saver's latest Save returned, steady clock ns.
const std::atomic<long long>* saverEnd = nullptr;

// Saves every 50 us for the span, a save that fell behind at once after the one before.
template <class Queue>
void pacedSaves(Queue& queue, Clock::duration span, Contender& into)
{
    auto next = Clock::now();
    const auto end = next + span;
    while (next < end) {
        while (Clock::now() < next) {
        }
        const bool meets = SaverLib::callsRunning() > 0;
        const auto before = Clock::now();
        queue.save(message, ISaver::Middle);
        const auto after = Clock::now();
        const long took =
            std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count();
        into.all.push_back(took);
        if (meets) {
            into.met.push_back(took);
            const long long afterNs =
                std::chrono::duration_cast<std::chrono::nanoseconds>(after.time_since_epoch())
                    .count();
            into.handOver.push_back(static_cast<long>(afterNs - saverEnd->load()));
        }
        next += pace;
    }
}

double percentile(std::vector<long> times, double share)
{
    if (times.empty()) {
        return 0;
    }
    std::sort(times.begin(), times.end());
    const auto index = static_cast<std::size_t>(share * static_cast<double>(times.size() - 1));
    return static_cast<double>(times[index]) / nanosPerMicro;
}

void report(const Contender& contender, const Contender& floor)
{
    const double allP999 = percentile(contender.all, tail);
    const double metP999 = percentile(contender.met, tail);
    const double handOverP999 = percentile(contender.handOver, tail);
    const double handOverP50 = percentile(contender.handOver, median);
    std::printf("%-28s all %7zu: p50 %5.2f p99.9 %6.2f (%.2fx) | met %4zu: p50 %7.1f p99.9 %7.1f "
                "(%.2fx) | hand-over p50 %6.1f (%.2fx) p99.9 %7.1f (%.2fx) max %7.1f  [us]\n",
                contender.name, contender.all.size(), percentile(contender.all, median), allP999,
                allP999 / percentile(floor.all, tail), contender.met.size(),
                percentile(contender.met, median), metP999, metP999 / percentile(floor.met, tail),
                handOverP50, handOverP50 / percentile(floor.handOver, median), handOverP999,
                handOverP999 / percentile(floor.handOver, tail),
                percentile(contender.handOver, 1.0));
}

// Milliseconds of the day of a "YYYY-MM-DD HH:MM:SS.mmm ..." log line.
long msOfDay(const std::string& line)
{
    const long hours = std::stol(line.substr(11, 2));
    const long minutes = std::stol(line.substr(14, 2));
    const long seconds = std::stol(line.substr(17, 2));
    const long millis = std::stol(line.substr(20, 3));
    return ((hours * minutesPerHour + minutes) * secondsPerMinute + seconds) * millisPerSecond +
           millis;
}

void drainRate(SaverLib& lib, const std::string& logPath)
{
    const int messages = 51;
    std::remove(logPath.c_str());
    {
        SaveReporter reporter{ErrorOutput::Target::plain};
        SaveThread queue(lib, reporter);
        for (int i = 0; i < messages; ++i) {
            queue.save("drain " + std::to_string(i), ISaver::Middle);
        }
        queue.stop();
    }
    std::ifstream log(logPath);
    std::vector<long> stamps;
    for (std::string line; std::getline(log, line);) {
        if (line.find(" drain ") != std::string::npos) {
            stamps.push_back(msOfDay(line));
        }
    }
    if (stamps.size() != static_cast<std::size_t>(messages)) {
        std::printf("drain: %zu of %d messages in the log\n", stamps.size(), messages);
        return;
    }
    const double span = static_cast<double>(stamps.back() - stamps.front()) / 1000.0;
    const double rate = (messages - 1) / span;
    std::printf("drain, syncing file saver: %d deliveries in %.3f s, %.4f/s, %.4f of the ceiling\n",
                messages - 1, span, rate, rate / drainCeiling);
}

} // namespace

int main(int argc, char** argv)
{
    const long seconds = argc > 1 ? std::atol(argv[1]) : 4;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    std::unique_ptr<SaverLib> lib;
    std::string logPath;
    try {
        std::array<char, folderTextSize> folder{};
        if (getcwd(folder.data(), folder.size()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "getcwd");
        }
        logPath = std::string(folder.data()) + "/" + logName;
        lib = loadSaver(BUSY_SAVER_DIR, "1000");
        // The loader's own handle stays the only one, so that the reset below unloads it.
        void* busy = dlopen(BUSY_SAVER_DIR "/libsaver.so", RTLD_NOW | RTLD_NOLOAD);
        if (busy != nullptr) {
            saverEnd = static_cast<const std::atomic<long long>*>(dlsym(busy, "busySaverEnd"));
            dlclose(busy);
        }
        if (saverEnd == nullptr) {
            throw std::runtime_error("the busy saver's busySaverEnd is not found");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const auto span = std::chrono::seconds(seconds);
    Contender queue{"save queue", {}, {}, {}};
    Contender plain{"plain std::mutex (floor)", {}, {}, {}};
    Contender polling{"5 ms try_lock polling (old)", {}, {}, {}};
    // The queue grows by some 20,000 messages a second. Growing the heap (brk, fresh pages)
    // would cost the saves that happen to need it some 10 us, and fall on whichever contender
    // runs after memory was given back: the heap is kept once grown, grown before the first
    // round by an untimed one, and the order still turns round by round.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): set before any thread of the benchmark starts
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    {
        PlainMutexQueue reference(*lib);
        Contender untimed{"warm-up", {}, {}, {}};
        pacedSaves(reference, span, untimed);
    }
    const std::array<std::function<void()>, 3> contenders = {
        [&] {
            SaveReporter reporter{ErrorOutput::Target::plain};
            SaveThread saveThread(*lib, reporter);
            pacedSaves(saveThread, span, queue);
            const StandardErrorMuted muted;
            saveThread.stop([] { return true; });
        },
        [&] {
            PlainMutexQueue reference(*lib);
            pacedSaves(reference, span, plain);
        },
        [&] {
            PollingQueue reference(*lib);
            pacedSaves(reference, span, polling);
        },
    };
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < contenders.size(); ++i) {
            contenders.at((i + static_cast<std::size_t>(round)) % contenders.size())();
        }
    }
    report(queue, plain);
    report(plain, plain);
    report(polling, plain);
    lib.reset();
    saverEnd = nullptr;
    try {
        lib = loadSaver(DEFAULT_SAVER_DIR, logPath);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    drainRate(*lib, logPath);
    return 0;
}
