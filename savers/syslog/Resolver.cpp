/*
 * Resolves a host with getaddrinfo_a, so that the wait can end at a deadline while the lookup goes
 * on. Resolver::lookup starts a request only when none is pending. After a timeout the request
 * stays, and the next call waits for that same one, so its destination must be the same. Once an
 * answer is in, good or bad, pending is cleared and a later call asks anew.
 */
#include "Resolver.h"

#include "Destination.h"

#include <netdb.h>

#include <array>
#include <ctime>
#include <stdexcept>
#include <string>

// What getaddrinfo_a reads and writes until the lookup is done: it must not move.
struct Resolver::Request {
    // The block points into these two strings, so they must live as long as it does.
    std::string host;
    std::string service;
    addrinfo hints{};
    gaicb block{};
};

namespace {

timespec timeUntil(Resolver::Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Resolver::Clock::now());
    // A deadline already past gives zero, which lookup takes as time run out. With 1.5 seconds
    // left the result is 1 second and 500000000 nanoseconds.
    const long long nanoseconds = left.count() > 0 ? left.count() : 0;
    const long long perSecond = 1000000000;
    timespec time{};
    time.tv_sec = static_cast<time_t>(nanoseconds / perSecond);
    time.tv_nsec = static_cast<long>(nanoseconds % perSecond);
    return time;
}

std::string unresolved(const Destination& destination, int status)
{
    return "cannot resolve \"" + destination.host +
           "\": " + (status != 0 ? gai_strerror(status) : "no address");
}

} // namespace

Resolver::Resolver() = default;

// Only the pointer moves; the Request keeps its place in memory, even during a lookup.
Resolver::Resolver(Resolver&& other) noexcept = default;

Resolver::~Resolver()
{
    if (!pending) {
        return;
    }
    if (gai_cancel(&pending->block) == EAI_NOTCANCELED) {
        // The library's thread still writes into the request: leave it the memory. This
        // happens only when the program stops during a lookup.
        static_cast<void>(pending.release());
        return;
    }
    // A lookup that finished after its caller timed out still owns its address list; a cancelled
    // or failed one has none to free.
    if (gai_error(&pending->block) == 0) {
        freeaddrinfo(pending->block.ar_result);
    }
}

std::vector<SocketAddress> Resolver::lookup(const Destination& destination,
                                            Clock::time_point deadline)
{
    std::array<gaicb*, 1> list{};
    if (!pending) {
        auto request = std::make_unique<Request>();
        request->host = destination.host;
        request->service = std::to_string(destination.port);
        request->hints = SocketAddress::hintsFor(destination);
        request->block.ar_name = request->host.c_str();
        request->block.ar_service = request->service.c_str();
        request->block.ar_request = &request->hints;
        list[0] = &request->block;
        const int status = getaddrinfo_a(GAI_NOWAIT, list.data(), 1, nullptr);
        if (status != 0) {
            throw std::runtime_error(unresolved(destination, status));
        }
        // Kept only once the lookup has started: after a failed start the request is freed and the
        // next call begins again.
        pending = std::move(request);
    }
    list[0] = &pending->block;
    while (gai_error(&pending->block) == EAI_INPROGRESS) {
        const timespec left = timeUntil(deadline);
        if (left.tv_sec == 0 && left.tv_nsec == 0) {
            throw std::runtime_error("cannot resolve \"" + destination.host +
                                     "\": no answer within the time limit");
        }
        // A signal or the timeout can end this wait early, so its result is ignored and the loop
        // checks the status and the deadline again.
        gai_suspend(list.data(), 1, &left);
    }
    const int status = gai_error(&pending->block);
    // Takes over the address list before the block that points to it is destroyed, and frees it
    // even when fromList throws.
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> found(
        status == 0 ? pending->block.ar_result : nullptr, &freeaddrinfo);
    pending.reset();
    std::vector<SocketAddress> addresses = SocketAddress::fromList(found.get());
    if (status != 0 || addresses.empty()) {
        throw std::runtime_error(unresolved(destination, status));
    }
    return addresses;
}
