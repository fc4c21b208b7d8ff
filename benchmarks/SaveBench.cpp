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
#include "ISaveThread.h"
#include "LoadSaver.h"
#include "SaveReporter.h"
#include "SaveThread.h"
#include "SaverLib.h"
#include "StandardErrorMuted.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

SaverLib* saverLib = nullptr;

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

void addSave(const SaveRun& run)
{
    benchmark::RegisterBenchmark(run.name, saveOnCallingThread, run.size)
        ->Iterations(run.pending)
        ->Repetitions(run.repetitions)
        ->ReportAggregatesOnly(true)
        ->ComputeStatistics("min", smallest)
        ->ComputeStatistics("max", largest)
        ->UseRealTime() // a save that waits for the worker's lock is slow for the user too
        ->Unit(benchmark::kNanosecond);
}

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
        addSave(run);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
