#pragma once

#include "kit/SystemCalls.h"

namespace kit {

// Defined in the kit, declared only here: the table's entries as a test may replace them.
SystemCalls& replaceableSystemCalls();

namespace testing {

// Replaces one entry of the kit's system-call table until it goes out of scope, then puts back
// what was there. For example, a socket that cannot be opened:
//     const auto guard = kit::testing::replace(&kit::SystemCalls::socket,
//                                              [](int, int, int) { errno = EMFILE; return -1; });
template <typename Call>
class Replaced {
public:
    Replaced(Call SystemCalls::*entry, Call call)
        : entry(entry), previous(replaceableSystemCalls().*entry)
    {
        replaceableSystemCalls().*entry = call;
    }
    ~Replaced() { replaceableSystemCalls().*entry = previous; }
    Replaced(const Replaced&) = delete;
    Replaced& operator=(const Replaced&) = delete;
    Replaced(Replaced&&) = delete;
    Replaced& operator=(Replaced&&) = delete;

private:
    Call SystemCalls::*entry;
    Call previous;
};

// A lambda without captures becomes the entry's function pointer.
template <typename Call, typename Replacement>
[[nodiscard]] Replaced<Call> replace(Call SystemCalls::*entry, Replacement replacement)
{
    return Replaced<Call>(entry, replacement);
}

} // namespace testing

} // namespace kit
