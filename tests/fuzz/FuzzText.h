#pragma once

// What the parser targets share: the input as text, and the one kind of failure a parser of
// outside text may report. Anything else it throws escapes the target, and libFuzzer reports
// it as a crash with the input that caused it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

inline std::string text(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

// A broken promise of the code under test: said on standard error, then a crash for
// libFuzzer to keep.
[[noreturn]] inline void fault(const std::string& what)
{
    std::fprintf(stderr, "fuzz: %s\n", what.c_str());
    std::abort();
}

} // namespace fuzz
