#pragma once

#include "kit/net/Clock.h"
#include "kit/net/SocketAddress.h"

#include <memory>
#include <thread>
#include <vector>

namespace kit::net {

// Looks a host name up again from Save, where every wait has a deadline: getaddrinfo takes
// none, so the lookup runs on a thread of its own and is waited for until the deadline. A
// lookup that is not done by then goes on, and the next call takes its answer.
class Resolver {
public:
    Resolver();
    // A lookup still running is left to finish on its own.
    ~Resolver();
    Resolver(Resolver&& other) noexcept;
    Resolver& operator=(Resolver&&) = delete;
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // The host's addresses in the resolver's order. Throws std::runtime_error
    // "cannot resolve ..." when the host does not resolve or no answer has come by the
    // deadline; the caller names the destination.
    std::vector<SocketAddress> lookup(const Host& host, Clock::time_point deadline);

private:
    struct Answer;
    std::shared_ptr<Answer> pending;
    std::thread worker;
};

} // namespace kit::net
