#include "savers/syslog/framing/RelpSession.h"

#include "kit/CString.h"
#include "kit/net/Socket.h"
#include "savers/syslog/framing/Transport.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

namespace savers::syslog::framing {

using connection::Clock;

namespace {

const unsigned long txnrLimit = 999999999;
const std::size_t readSize = 4096;
// What one look at the stream takes at most, far above the answers to a window of messages:
// a server that never stops sending holds the sender no longer than that.
const std::size_t collectBytes = std::size_t{64} * 1024;
const std::chrono::milliseconds collectTime{5};
const char* const offers = "relp_version=0\nrelp_software=app,1.0\ncommands=syslog";

bool accepted(const std::string& data)
{
    // data[3] is read only when there are more than three characters, since a shorter text already
    // differs from "200". "200 OK" passes, "2000" does not.
    return data.compare(0, 3, "200") == 0 && (data.size() == 3 || data[3] == ' ');
}

// The server's answer without the status line's LF and whatever follows it, as an error line
// may show it.
std::string firstLine(const std::string& data)
{
    return kit::escaped(data.substr(0, data.find('\n')));
}

// Whether the "commands=" offer in the server's answer to "open" lists "syslog".
bool offersSyslog(const std::string& answer)
{
    const std::string key = "\ncommands=";
    const std::size_t start = answer.find(key);
    if (start == std::string::npos) {
        return false;
    }
    const std::size_t end = answer.find('\n', start + key.size());
    // Without a closing LF end is npos, and substr() clips the huge count to the rest. The added
    // commas make the search match whole names: ",syslog2," does not hold ",syslog,".
    const std::string list =
        "," + answer.substr(start + key.size(), end - start - key.size()) + ",";
    return list.find(",syslog,") != std::string::npos;
}

} // namespace

RelpSession::RelpSession(std::unique_ptr<connection::ByteStream> connection,
                         std::chrono::milliseconds limit)
    : stream(std::move(connection)), limit(limit)
{
    const std::string answer = command("open", offers);
    if (!accepted(answer)) {
        // A throw from the constructor runs no destructor, so no "close" follows a refused "open".
        stream->fail("the RELP server refused the session: " + firstLine(answer));
    }
    if (!offersSyslog(answer)) {
        stream->fail("the RELP server does not offer the syslog command");
    }
}

RelpSession::~RelpSession()
{
    bool open = false;
    try {
        open = usable();
    } catch (const std::exception&) {
        open = false; // a server that broke the protocol gets no polite close
    }
    if (!open) {
        return;
    }
    // A polite close lets the server end the session without an error of its own; it is
    // bounded like every other wait, and its failure changes nothing.
    try {
        command("close", "");
    } catch (const std::exception&) {
        broken = true;
    }
}

void RelpSession::send(const std::string& message)
{
    const std::string answer = command("syslog", message);
    if (!accepted(answer)) {
        broken = true;
        try {
            // fail() is called for the text it gives the error; the catch turns it into
            // RefusedMessage, which tells a refusal apart from a lost connection.
            stream->fail("the RELP server did not take the message: " + firstLine(answer));
        } catch (const std::runtime_error& error) {
            throw RefusedMessage(error.what());
        }
    }
}

void RelpSession::sendParts(const std::vector<std::string>& parts, std::size_t& sent)
{
    if (parts.size() - sent < 2 || !outstanding.empty()) {
        for (; sent < parts.size(); ++sent) {
            send(parts[sent]);
        }
        return;
    }
    while (sent < parts.size()) {
        const std::size_t count = std::min(runLimit, parts.size() - sent);
        const auto first = parts.begin() + static_cast<std::ptrdiff_t>(sent);
        try {
            sendRun(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(count)),
                    Clock::now() + limit);
            if (stream->stalled()) {
                stream->resume(Clock::now() + limit);
            }
        } catch (const std::exception&) {
            giveUp();
        }
        while (!outstanding.empty()) {
            // Each answer waited for as long as one message's would be.
            const std::vector<Answer> taken = answers(Clock::now() + limit);
            if (taken.empty()) {
                broken = true;
                stream->fail("no answer from the server within the time limit");
            }
            for (const Answer& answer : taken) {
                if (!answer.taken) {
                    broken = true; // the parts after it are not waited for
                    throw RefusedMessage(answer.reason);
                }
                ++sent;
            }
        }
    }
}

bool RelpSession::usable()
{
    if (broken) {
        return false;
    }
    try {
        if (!collect() || closing) {
            broken = true;
        }
    } catch (const RelpProtocolError&) {
        broken = true;
        throw; // said, not hidden behind a new session
    } catch (const std::exception&) {
        broken = true;
    }
    return !broken;
}

bool RelpSession::collect()
{
    takeFrames();
    const Clock::time_point end = Clock::now() + collectTime;
    std::size_t taken = 0;
    while (!closing && taken < collectBytes && Clock::now() < end && stream->readable()) {
        std::array<char, readSize> buffer{};
        const std::size_t count = stream->receive(buffer.data(), buffer.size(), Clock::now());
        if (count == 0) {
            return false;
        }
        taken += count;
        reader.add(buffer.data(), count);
        takeFrames();
    }
    return true;
}

void RelpSession::takeFrames()
{
    while (!closing) {
        std::optional<RelpFrame> frame;
        try {
            frame = reader.next();
        } catch (const std::exception& error) {
            protocolError(error.what());
        }
        if (!frame) {
            return;
        }
        admit(std::move(*frame));
    }
}

void RelpSession::admit(RelpFrame frame)
{
    if (frame.command == "serverclose") {
        closing = true;
        arrived.push_back(std::move(frame));
        return;
    }
    if (frame.command != "rsp") {
        protocolError("the RELP server sent \"" + kit::escaped(frame.command) + "\" (transaction " +
                      std::to_string(frame.txnr) +
                      "), a command no server sends: a protocol error, so the session is closed");
    }
    // Answers come in the order of their commands: a run's, then the one command() awaits.
    const bool ofRun = runAnswers < outstanding.size();
    if (!ofRun && !awaited) {
        protocolError("the RELP server answered transaction " + std::to_string(frame.txnr) +
                      ", which nothing awaits: a protocol error, so the session is closed");
    }
    const unsigned long expected = ofRun ? outstanding[runAnswers] : *awaited;
    if (frame.txnr != expected) {
        protocolError("the RELP server answered transaction " + std::to_string(frame.txnr) +
                      " where " + std::to_string(expected) + " was expected");
    }
    if (ofRun) {
        ++runAnswers;
    } else {
        awaited.reset();
    }
    arrived.push_back(std::move(frame));
}

void RelpSession::giveUp()
{
    broken = true;
    try {
        throw;
    } catch (const kit::net::Stalled& error) {
        // A RELP session does not go on after a stall: the next message opens a new one.
        throw std::runtime_error(error.what());
    }
}

void RelpSession::protocolError(const std::string& what)
{
    broken = true;
    try {
        stream->fail(what);
    } catch (const std::runtime_error& error) {
        throw RelpProtocolError(error.what());
    }
    throw RelpProtocolError(what); // fail() always throws
}

std::optional<RelpFrame> RelpSession::nextFrame()
{
    if (arrived.empty()) {
        return std::nullopt;
    }
    RelpFrame frame = std::move(arrived.front());
    arrived.pop_front();
    if (frame.command == "rsp" && runAnswers > 0) {
        --runAnswers; // the run's answers come before the awaited one
    }
    return frame;
}

std::vector<unsigned long> RelpSession::sendRun(const std::vector<std::string>& messages,
                                                Clock::time_point deadline)
{
    std::string bytes;
    std::vector<unsigned long> numbers;
    for (const std::string& message : messages) {
        const RelpFrame request{nextTxnr(), "syslog", message};
        bytes += request.encode();
        numbers.push_back(request.txnr);
    }
    // Noted before the write, because a stall leaves the rest queued and those messages will be
    // answered too.
    outstanding.insert(outstanding.end(), numbers.begin(), numbers.end());
    try {
        stream->sendAll(bytes, deadline);
    } catch (const kit::net::Stalled&) {
        // The rest is queued on the session, which lives: finishRun sends it.
    } catch (const std::exception&) {
        broken = true;
        throw;
    }
    return numbers;
}

void RelpSession::finishRun(Clock::time_point deadline)
{
    if (!stream->stalled()) {
        return;
    }
    try {
        stream->resume(deadline);
    } catch (const kit::net::Stalled&) {
        // Caught ahead of std::exception: a stalled run can be resumed again and does not break
        // the session.
        throw;
    } catch (const std::exception&) {
        broken = true;
        throw;
    }
}

RelpSession::Answer RelpSession::answerTo(const RelpFrame& frame)
{
    Answer answer;
    answer.txnr = frame.txnr;
    answer.taken = accepted(frame.data);
    if (!answer.taken) {
        try {
            // Unlike in send(), a refusal is kept as the reason for this one message and the
            // session goes on.
            stream->fail("the RELP server did not take the message: " + firstLine(frame.data));
        } catch (const std::runtime_error& error) {
            answer.reason = error.what();
        }
    }
    return answer;
}

std::vector<RelpSession::Answer> RelpSession::answers(Clock::time_point deadline)
{
    std::vector<Answer> result;
    // No event says an answer is there without a wait that would end in an error: the stream
    // is looked at, more seldom the longer the server takes.
    const std::chrono::microseconds firstPause{20};
    const std::chrono::microseconds longestPause{2000};
    std::chrono::microseconds pause = firstPause;
    try {
        while (!outstanding.empty()) {
            if (!collect()) {
                stream->fail("the RELP server closed the connection before it answered");
            }
            while (std::optional<RelpFrame> frame = nextFrame()) {
                if (frame->command == "serverclose") {
                    stream->fail("the RELP server closed the session");
                }
                // Admitted: the answer to the oldest of the run.
                outstanding.pop_front();
                result.push_back(answerTo(*frame));
                if (outstanding.empty()) {
                    break;
                }
            }
            const Clock::time_point now = Clock::now();
            if (!result.empty() || now >= deadline) {
                break;
            }
            // Asking also keeps a stopped server's connection (a full buffer is no dead peer).
            static_cast<void>(stream->unacknowledged());
            std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, longestPause);
        }
    } catch (const std::exception&) {
        broken = true;
        throw;
    }
    return result;
}

unsigned long RelpSession::nextTxnr()
{
    txnr = txnr >= txnrLimit ? 1 : txnr + 1;
    return txnr;
}

std::string RelpSession::command(const std::string& commandName, const std::string& data)
{
    const RelpFrame request{nextTxnr(), commandName, data};
    const Clock::time_point deadline = Clock::now() + limit;
    try {
        awaited = request.txnr;
        stream->sendAll(request.encode(), deadline);
        for (;;) {
            // Admitted frames only: an answer to another transaction, the server's fault, has
            // ended the session already, rather than the wait ending in the time limit.
            const RelpFrame answer = receive(deadline);
            if (answer.command == "serverclose") {
                stream->fail("the RELP server closed the session");
            }
            if (answer.txnr == request.txnr) {
                return answer.data;
            }
            // Answers to a run sent before come first, in order.
            outstanding.pop_front();
        }
    } catch (const std::exception&) {
        giveUp();
    }
}

RelpFrame RelpSession::receive(Clock::time_point deadline)
{
    for (;;) {
        if (std::optional<RelpFrame> frame = nextFrame()) {
            return *frame;
        }
        std::array<char, readSize> buffer{};
        const std::size_t count = stream->receive(buffer.data(), buffer.size(), deadline);
        if (count == 0) {
            stream->fail("the RELP server closed the connection before it answered");
        }
        reader.add(buffer.data(), count);
        takeFrames();
    }
}

} // namespace savers::syslog::framing
