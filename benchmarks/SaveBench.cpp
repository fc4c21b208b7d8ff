// What SaveThread::save costs the console's thread: the copy into the queue under the lock.
//
// The worker takes only ten messages a second, so whatever a benchmark hands over stays
// queued. Left to itself the queue would grow by millions of entries (gigabytes for 1 MiB
// messages), and each figure would mostly time the kernel handing out fresh pages to an ever
// larger heap. So every repetition starts from an empty queue, hands over a fixed number of
// messages (the queue's length when the repetition ends), and then abandons them untimed.
// Two lengths per size: a short queue, whose memory the allocator reuses from the repetition
// before, as in an interactive session, and a burst, which needs fresh memory, as piped
// input does. "faults" is the calling thread's minor page faults per save: the share of a
// figure that is the kernel's, not the queue's.
#include "benchmarks/LoadSaver.h"
#include "benchmarks/StandardErrorMuted.h"
#include "src/console/SaveReporter.h"
#include "src/loader/SaverLib.h"
#include "src/queue/ISaveThread.h"
#include "src/queue/SaveThread.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace app; // the program's classes under test

namespace {

SaverLib* saverLib = nullptr;
constexpr std::size_t smallMessageForCall = 100;

long minorFaultsOfThisThread()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

void saveOnCallingThread(benchmark::State& state, std::size_t size)
{
    const std::string message(size, 'm');
    SaveReporter reporter{ErrorOutput::Target::plain};
    SaveThread queue(*saverLib, reporter);
    ISaveThread& console = queue; // the console's view: one virtual call per message
    const long faultsBefore = minorFaultsOfThisThread();
    for ([[maybe_unused]] auto iteration : state) {
        console.save(message, ISaver::Middle);
    }
    const long faults = minorFaultsOfThisThread() - faultsBefore;
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
    // Draining at ten a second would take far longer than the measurement; give up at once.
    const StandardErrorMuted muted;
    queue.stop([] { return true; });
}

// The floor of a save: the copy into a list node under a lock nobody else wants.
void pushUnderMutex(benchmark::State& state, std::size_t size)
{
    const std::string message(size, 'm');
    std::mutex mutex;
    std::list<std::pair<std::string, ISaver::ImportanceMessage>> queue;
    for ([[maybe_unused]] auto iteration : state) {
        const std::lock_guard<std::mutex> hold(mutex);
        queue.emplace_back(message, ISaver::Middle);
        benchmark::DoNotOptimize(queue.back());
    }
}

[[gnu::noinline]] void nothing(const std::string& message)
{
    benchmark::DoNotOptimize(message.data());
}

// The harness's own floor: a call that does nothing with the message.
void emptyCall(benchmark::State& state)
{
    const std::string message(smallMessageForCall, 'm');
    for ([[maybe_unused]] auto iteration : state) {
        nothing(message);
    }
}

// The spread across repetitions, beside the median: on a shared machine a slow maximum is
// usually a neighbour, a slow median is the code.
double smallest(const std::vector<double>& values)
{
    return *std::min_element(values.begin(), values.end());
}

double largest(const std::vector<double>& values)
{
    return *std::max_element(values.begin(), values.end());
}

struct SaveRun {
    const char* name;
    std::size_t size;
    benchmark::IterationCount pending; // saves per repetition: the queue's length at its end
    int repetitions;
};

constexpr std::size_t smallMessage = 100;
constexpr std::size_t largeMessage = std::size_t{1} << 20;

// Each repetition ends with a stop that waits for the worker's current 100 ms poll, so
// repetitions are few and each does a fixed amount of work.
constexpr std::array<SaveRun, 4> saveRuns{{
    {"save/100B/queue_to_100", smallMessage, 100, 40},
    {"save/100B/queue_to_10000", smallMessage, 10000, 25},
    {"save/1MiB/queue_to_1", largeMessage, 1, 40},
    {"save/1MiB/queue_to_32", largeMessage, 32, 25},
}};

template <class Function, class... Args>
void add(const std::string& name, const SaveRun& run, Function function, Args... args)
{
    benchmark::RegisterBenchmark(name.c_str(), function, args...)
        ->Iterations(run.pending)
        ->Repetitions(run.repetitions)
        ->ReportAggregatesOnly(true)
        ->ComputeStatistics("min", smallest)
        ->ComputeStatistics("max", largest)
        ->UseRealTime() // a save that waits for the worker's lock is slow for the user too
        ->Unit(benchmark::kNanosecond);
}

// The console's table, then each save's median as a ratio to its floors' medians.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override
    {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const double call = medians["call/empty"];
        for (const auto& [name, median] : medians) {
            if (name.rfind("save/", 0) != 0) {
                continue;
            }
            const double list = medians["list" + name.substr(name.find('/'))];
            std::cout << name << ": " << median / list
                      << "x a push into a std::list under a std::mutex";
            // Beside a copy of a mebibyte, a call is no measure.
            if (name.rfind("save/100B/", 0) == 0) {
                std::cout << ", " << median / call << "x an empty call";
            }
            std::cout << '\n';
        }
    }

private:
    std::map<std::string, double> medians;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    std::unique_ptr<SaverLib> lib;
    try {
        lib = loadSaver(TAKE_ALL_SAVER_DIR, std::string());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    saverLib = lib.get();

    for (const SaveRun& run : saveRuns) {
        const std::string name = run.name;
        add(name, run, saveOnCallingThread, run.size);
        add("list" + name.substr(name.find('/')), run, pushUnderMutex, run.size);
    }
    add("call/empty", saveRuns[1], emptyCall); // many calls a repetition: each is ~1 ns
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
