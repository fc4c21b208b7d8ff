#pragma once

// What the benchmarks that time a call many times share: the time of one call, and the spread
// of the times, read the same way in each.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace bench {

// The smallest, the middle and the largest of some times.
struct Spread {
    double min;
    double median;
    double max;
};

inline Spread spreadOf(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return {times.front(), times[times.size() / 2], times.back()};
}

// The time at percent of the way up the sorted times (its index rounded down).
inline double percentileOf(std::vector<double> times, std::size_t percent)
{
    const std::size_t whole = 100;
    std::sort(times.begin(), times.end());
    return times[times.size() * percent / whole];
}

// How long call takes, in microseconds of the steady clock.
template <typename Call>
double microsecondsOf(const Call& call)
{
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace bench
