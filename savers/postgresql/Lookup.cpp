/*
 * Turns a host name into numeric addresses without blocking past a deadline, and tells whether a
 * text is an address or a loopback one. lookUp starts getaddrinfo_a, sleeps in gai_suspend until
 * the answer or the deadline, then copies the addresses out as text. The request lives on the heap
 * because libc's thread may still write to it after lookUp has thrown.
 */
#include "Lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pgsaver {

namespace {

// One getaddrinfo_a request; the fields its helper thread writes into live here.
struct Request {
    std::string host;
    addrinfo hints{};
    // Points into host and hints above, so the three must live at one fixed place until libc is
    // done with them.
    gaicb block{};
};

// A request whose lookup outlived its deadline and could not be cancelled still belongs to
// libc's helper thread, which writes its answer into it later: it is never freed.
void abandon(std::unique_ptr<Request> request)
{
    if (gai_cancel(&request->block) == EAI_NOTCANCELED) {
        static_cast<void>(request.release());
        return;
    }
    // Cancelled in time, or finished just before the cancel: libc no longer uses the request, and
    // an answer that did arrive is freed here.
    if (request->block.ar_result != nullptr) {
        freeaddrinfo(request->block.ar_result);
    }
}

// NI_NUMERICHOST formats the address without a reverse lookup, so this cannot block; a failure
// gives "", which lookUp skips.
std::string numericText(const addrinfo& address)
{
    std::array<char, NI_MAXHOST> text{};
    if (getnameinfo(address.ai_addr, address.ai_addrlen, text.data(), text.size(), nullptr, 0,
                    NI_NUMERICHOST) != 0) {
        return "";
    }
    return text.data();
}

} // namespace

std::vector<std::string> lookUp(const std::string& host, Clock::time_point deadline)
{
    auto request = std::make_unique<Request>();
    request->host = host;
    request->hints.ai_family = AF_UNSPEC;
    request->hints.ai_socktype = SOCK_STREAM;
    request->block.ar_name = request->host.c_str();
    request->block.ar_request = &request->hints;
    gaicb* list[] = {&request->block};
    const std::string failure = "cannot look up the host \"" + host + "\": ";
    if (const int started = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); started != 0) {
        throw std::runtime_error(failure + gai_strerror(started));
    }
    // The deadline counts only while the request is in progress: an answer already there is taken
    // even when the time is up.
    while (gai_error(&request->block) == EAI_INPROGRESS) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            abandon(std::move(request));
            throw std::runtime_error(failure + "no answer within the bound");
        }
        // timespec wants whole seconds and the rest apart: 2.5 s left becomes 2 s and 500000000
        // ns.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec wait{
            static_cast<time_t>(seconds.count()),
            static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
        gai_suspend(list, 1, &wait); // EAI_AGAIN, EAI_INTR: the loop looks again
    }
    const int answer = gai_error(&request->block);
    if (answer != 0) {
        throw std::runtime_error(failure + gai_strerror(answer));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> result(request->block.ar_result,
                                                              &freeaddrinfo);
    std::vector<std::string> addresses;
    for (const addrinfo* address = result.get(); address != nullptr; address = address->ai_next) {
        std::string text = numericText(*address);
        // Keeps the order getaddrinfo gave and drops repeats, so each address is listed once.
        if (!text.empty() &&
            std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
            addresses.push_back(std::move(text));
        }
    }
    if (addresses.empty()) {
        throw std::runtime_error(failure + "no address");
    }
    return addresses;
}

bool isLoopbackAddress(const std::string& address)
{
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    // A name such as "localhost" is no address and gives false; it has to be looked up first.
    return false;
}

bool isAddress(const std::string& text)
{
    // Sixteen bytes, room enough for the result of either family.
    in6_addr any{};
    return inet_pton(AF_INET, text.c_str(), &any) == 1 ||
           inet_pton(AF_INET6, text.c_str(), &any) == 1;
}

} // namespace pgsaver
