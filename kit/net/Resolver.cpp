#include "kit/net/Resolver.h"

#include "kit/CString.h"
#include "kit/KeepLoaded.h"
#include "kit/ThreadSafety.h"

#include <netdb.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace kit::net {

// What the lookup's thread hands over; shared, so that it outlives whichever side ends first.
struct Resolver::Answer {
    kit::Mutex mutex;
    std::condition_variable done;
    bool finished APP_GUARDED_BY(mutex) = false;
    int status APP_GUARDED_BY(mutex) = 0;
    std::vector<SocketAddress> addresses APP_GUARDED_BY(mutex);

    // Waits until the lookup has finished or deadline passes; true once it has.
    bool waitUntil(Clock::time_point deadline) APP_REQUIRES(mutex)
    {
        // The analysis sees the lock held throughout; the wait takes the std::mutex under it
        // and gives it back before returning.
        std::unique_lock<std::mutex> native(mutex.native(), std::adopt_lock);
        while (!finished) {
            if (done.wait_until(native, deadline) == std::cv_status::timeout) {
                break;
            }
        }
        native.release();
        return finished;
    }
};

Resolver::Resolver() = default;

Resolver::Resolver(Resolver&& other) noexcept = default;

Resolver::~Resolver()
{
    if (!worker.joinable()) {
        return;
    }
    bool finished = false;
    {
        const kit::Locked lock(pending->mutex);
        finished = pending->finished;
    }
    if (finished) {
        worker.join();
        return;
    }
    // The lookup left running runs code of this library after the program has let go of it.
    kit::keepThisLibraryLoaded();
    worker.detach();
}

std::vector<SocketAddress> Resolver::lookup(const Host& host, Clock::time_point deadline)
{
    if (!pending) {
        // Checked here, where an error can be thrown: the lookup's copy holds no NUL then.
        static_cast<void>(kit::cString(host.name, "the host name"));
        auto answer = std::make_shared<Answer>();
        worker = std::thread([answer, name = host.name, service = std::to_string(host.port),
                              hints = SocketAddress::hintsFor(host)] {
            addrinfo* found = nullptr;
            const int status = getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
            std::vector<SocketAddress> addresses;
            if (status == 0) {
                addresses = SocketAddress::fromList(found);
                freeaddrinfo(found);
            }
            const kit::Locked lock(answer->mutex);
            answer->status = status;
            answer->addresses = std::move(addresses);
            answer->finished = true;
            answer->done.notify_all();
        });
        pending = std::move(answer);
    }
    int status = 0;
    std::vector<SocketAddress> addresses;
    {
        const kit::Locked lock(pending->mutex);
        if (!pending->waitUntil(deadline)) {
            throw std::runtime_error(cannotResolve(host.name, "no answer within the time limit"));
        }
        status = pending->status;
        addresses = std::move(pending->addresses);
    }
    worker.join();
    pending.reset();
    if (status != 0 || addresses.empty()) {
        throw std::runtime_error(cannotResolve(host.name, status));
    }
    return addresses;
}

} // namespace kit::net
