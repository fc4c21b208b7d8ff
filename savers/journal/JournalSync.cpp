/*
 * Makes the journal confirm that its files are written, over a connection opened for that one
 * call. The constructor only proves that a connection can be made; synchronize then connects,
 * sends the call and reads the answer, all against one deadline. Failures are sorted by whether
 * the journal went away, because JournalSaver sends the entry again after a gone() failure but
 * otherwise only repeats the sync while the socket files are unchanged.
 */
#include "savers/journal/JournalSync.h"

#include "kit/CString.h"
#include "kit/ErrorText.h"
#include "kit/net/SocketAddress.h"
#include "savers/journal/JournalSocket.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace savers::journal {

namespace {

using kit::net::Clock;

// The call and its terminating NUL, byte for byte as journalctl sends it.
const std::string synchronizeCall =
    std::string(R"({"method":"io.systemd.Journal.Synchronize","parameters":{}})") + '\0';
// The answer is {"parameters":{}} and its NUL; an error is a little longer.
const std::size_t replyChunk = 256;

// The errors of a journal that is not there any more, or ended while we spoke to it.
bool wentAway(int error)
{
    // ENOENT means that no socket file is there, ECONNREFUSED that nobody listens on it; the other
    // three tell of a connection that broke after it was made.
    return error == ECONNREFUSED || error == ENOENT || error == ECONNRESET || error == EPIPE ||
           error == ENOTCONN;
}

} // namespace

JournalSync::JournalSync(std::string path, std::chrono::milliseconds limit)
    : socketPath(std::move(path)), limit(limit)
{
    // The connection is dropped at once, since synchronize opens its own. A Failure from connect
    // is caught here too and leaves as a plain std::runtime_error, so callers of the constructor
    // cannot ask it for gone().
    try {
        (void)connect(Clock::now() + limit);
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("sync=1 cannot be kept: ") + error.what());
    }
}

std::string JournalSync::label() const
{
    return "the journal did not confirm that it wrote the entry (" + socketPath + ")";
}

std::string JournalSync::failure(const std::string& why) const
{
    return label() + ": " + why;
}

kit::net::Socket JournalSync::connect(Clock::time_point deadline) const
{
    const kit::net::SocketAddress address =
        journalAddress(socketPath, "the journal's varlink socket", SOCK_STREAM);
    kit::net::Socket socket = kit::net::Socket::open(address, label());
    const int error = socket.connectWaiting(address, deadline);
    if (error == 0) {
        return socket;
    }
    // Not a Failure: missing rights say nothing about whether the journal is alive, and trying
    // again does not cure them.
    if (error == EACCES || error == EPERM) {
        throw std::runtime_error("the journal's varlink socket " + socketPath +
                                 " is root's alone (" + kit::errorText(error) +
                                 "): run as root, or leave out sync=1");
    }
    // Still pending at the deadline, for instance because the listener's backlog is full. The
    // journal is there but slow, hence gone() is false.
    if (error == EAGAIN || error == EINPROGRESS) {
        throw Failure(
            failure("it took no connection within " + std::to_string(limit.count()) + " ms"),
            false);
    }
    throw Failure("cannot connect to the journal's varlink socket " + socketPath + " (" +
                      kit::errorText(error) + ")",
                  wentAway(error));
}

void JournalSync::synchronize() const
{
    // Taken once and handed to every step: with a limit of 500 ms, a connection that took 400 ms
    // leaves 100 ms for the call and the answer together.
    const Clock::time_point deadline = Clock::now() + limit;
    const kit::net::Socket socket = connect(deadline);
    sendCall(socket, deadline);
    // The journal answers once it has written its files.
    const std::string reply = readReply(socket, deadline);
    // A varlink error is an object with an "error" member; success has none.
    if (reply.find(R"("error")") != std::string::npos) {
        throw Failure(failure("it answered " + kit::quoted(reply)), false);
    }
}

void JournalSync::sendCall(const kit::net::Socket& socket, Clock::time_point deadline) const
{
    int error = 0;
    // Anything short of the whole call is a failure, as the journal acts only once it has the
    // terminating NUL. With error still 0 it was the deadline that passed.
    if (socket.sendSome(synchronizeCall.data(), synchronizeCall.size(), deadline, error) ==
        synchronizeCall.size()) {
        return;
    }
    if (error != 0) {
        throw Failure(failure(kit::errorText(error)), wentAway(error));
    }
    throw Failure(failure("it took no call within " + std::to_string(limit.count()) + " ms"),
                  false);
}

std::string JournalSync::readReply(const kit::net::Socket& socket, Clock::time_point deadline) const
{
    std::string reply;
    std::array<char, replyChunk> buffer{};
    for (;;) {
        int error = 0;
        const ssize_t count = socket.receive(buffer.data(), buffer.size(), deadline, error);
        if (count > 0) {
            reply.append(buffer.data(), static_cast<std::size_t>(count));
            // A stream may deliver the answer in several pieces, so the NUL is looked for in all
            // that has come so far. The resize drops the NUL and whatever follows it.
            const std::size_t end = reply.find('\0');
            if (end != std::string::npos) {
                reply.resize(end);
                return reply;
            }
            continue;
        }
        // An orderly close before the NUL counts as a journal that went away, even where part of
        // an answer had arrived.
        if (count == 0) {
            throw Failure(failure("it closed the connection without an answer"), true);
        }
        if (error != 0) {
            throw Failure(failure(kit::errorText(error)), wentAway(error));
        }
        throw Failure(failure("no answer within " + std::to_string(limit.count()) + " ms"), false);
    }
}

} // namespace savers::journal
