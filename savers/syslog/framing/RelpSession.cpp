#include "RelpSession.h"

#include "Socket.h"
#include "Transport.h"

#include <array>
#include <exception>
#include <stdexcept>
#include <utility>

namespace syslogsaver::framing {

using connection::Clock;

namespace {

const unsigned long txnrLimit = 999999999;
const std::size_t readSize = 4096;
const char* const offers = "relp_version=0\nrelp_software=app,1.0\ncommands=syslog";

bool accepted(const std::string& data)
{
    return data.compare(0, 3, "200") == 0 && (data.size() == 3 || data[3] == ' ');
}

// The server's answer without the status line's LF and whatever follows it.
std::string firstLine(const std::string& data)
{
    return data.substr(0, data.find('\n'));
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
        stream->fail("the RELP server refused the session: " + firstLine(answer));
    }
    if (!offersSyslog(answer)) {
        stream->fail("the RELP server does not offer the syslog command");
    }
}

RelpSession::~RelpSession()
{
    if (broken || !usable()) {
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
            stream->fail("the RELP server did not take the message: " + firstLine(answer));
        } catch (const std::runtime_error& error) {
            throw RefusedMessage(error.what());
        }
    }
}

bool RelpSession::usable()
{
    if (broken) {
        return false;
    }
    try {
        while (stream->readable()) {
            std::array<char, readSize> buffer{};
            const std::size_t count = stream->receive(buffer.data(), buffer.size(), Clock::now());
            if (count == 0) {
                broken = true;
                return false;
            }
            reader.add(buffer.data(), count);
            while (const auto frame = reader.next()) {
                if (frame->command == "serverclose") {
                    broken = true;
                    return false;
                }
            }
        }
    } catch (const std::exception&) {
        broken = true;
    }
    return !broken;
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
        stream->sendAll(request.encode(), deadline);
        for (;;) {
            const RelpFrame answer = receive(deadline);
            if (answer.command == "serverclose") {
                stream->fail("the RELP server closed the session");
            }
            if (answer.command == "rsp" && answer.txnr == request.txnr) {
                return answer.data;
            }
            // Every earlier command had its answer, or broke the session: an answer to
            // another transaction is the server's fault, and waiting on would only end in
            // the time limit, with the reason lost.
            if (answer.command == "rsp") {
                stream->fail("the RELP server answered transaction " + std::to_string(answer.txnr) +
                             " where " + std::to_string(request.txnr) + " was expected");
            }
        }
    } catch (const kit::net::Stalled& error) {
        // A RELP session does not go on after a stall: the next message opens a new one.
        broken = true;
        throw std::runtime_error(error.what());
    } catch (const std::exception&) {
        broken = true;
        throw;
    }
}

RelpFrame RelpSession::receive(Clock::time_point deadline)
{
    for (;;) {
        std::optional<RelpFrame> frame;
        try {
            frame = reader.next();
        } catch (const std::exception& error) {
            stream->fail(error.what());
        }
        if (frame) {
            return *frame;
        }
        std::array<char, readSize> buffer{};
        const std::size_t count = stream->receive(buffer.data(), buffer.size(), deadline);
        if (count == 0) {
            stream->fail("the RELP server closed the connection before it answered");
        }
        reader.add(buffer.data(), count);
    }
}

} // namespace syslogsaver::framing
