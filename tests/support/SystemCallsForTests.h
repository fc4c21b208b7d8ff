#pragma once

#include "kit/SystemCalls.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>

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

// The same, held whatever the entry's type: for a table of cases that each replace other
// entries.
template <typename Call, typename Replacement>
[[nodiscard]] std::shared_ptr<void> replaceHeld(Call SystemCalls::*entry, Replacement replacement)
{
    return std::make_shared<Replaced<Call>>(entry, replacement);
}

// What a replaced call returns to refuse with error.
inline int refused(int error)
{
    errno = error;
    return -1;
}

// An fcntl entry that refuses one command with error and makes the real call for the others.
template <int command, int error>
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): fcntl's own parameters
int fcntlRefusing(int fd, int asked, int argument)
{
    return asked == command ? refused(error) : ::fcntl(fd, asked, argument);
}

} // namespace testing

} // namespace kit
