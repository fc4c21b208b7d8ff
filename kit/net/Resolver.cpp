#include "kit/net/Resolver.h"

#include "kit/CString.h"

#include <dlfcn.h>
#include <netdb.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace kit::net {

// What the lookup's thread hands over; shared, so that it outlives whichever side ends first.
struct Resolver::Answer {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int status = 0;
    std::vector<SocketAddress> addresses;
};

namespace {

// A lookup left running runs code of this library after the program has let go of it: keep
// the library loaded until the process ends.
void keepThisLibraryLoaded()
{
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&keepThisLibraryLoaded), &self) != 0 &&
        self.dli_fname != nullptr) {
        // Never closed: the reference is what keeps it.
        static_cast<void>(dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE));
    }
}

} // namespace

Resolver::Resolver() = default;

Resolver::Resolver(Resolver&& other) noexcept = default;

Resolver::~Resolver()
{
    if (!worker.joinable()) {
        return;
    }
    bool finished = false;
    {
        const std::lock_guard<std::mutex> lock(pending->mutex);
        finished = pending->finished;
    }
    if (finished) {
        worker.join();
        return;
    }
    keepThisLibraryLoaded();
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
            const std::lock_guard<std::mutex> lock(answer->mutex);
            answer->status = status;
            answer->addresses = std::move(addresses);
            answer->finished = true;
            answer->done.notify_all();
        });
        pending = std::move(answer);
    }
    std::unique_lock<std::mutex> lock(pending->mutex);
    if (!pending->done.wait_until(lock, deadline, [this] { return pending->finished; })) {
        throw std::runtime_error(cannotResolve(host.name, "no answer within the time limit"));
    }
    const int status = pending->status;
    std::vector<SocketAddress> addresses = std::move(pending->addresses);
    lock.unlock();
    worker.join();
    pending.reset();
    if (status != 0 || addresses.empty()) {
        throw std::runtime_error(cannotResolve(host.name, status));
    }
    return addresses;
}

} // namespace kit::net
