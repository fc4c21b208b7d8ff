// A RELP session fed a server's bytes: the session opens, sends messages one by one and as
// the spool's run, and reads whatever the server says, over a stream that hands it the
// input, in pieces, instead of a socket. What it reads may be refused; it may not fault, nor
// throw anything but std::runtime_error.
//
// Input layout: one byte that seeds the pieces' sizes, then the server's bytes.
#include "savers/syslog/connection/ByteStream.h"
#include "savers/syslog/framing/RelpSession.h"
#include "tests/fuzz/FuzzText.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using savers::syslog::connection::ByteStream;
using savers::syslog::connection::Clock;
using savers::syslog::framing::RelpSession;

// The server's end: what it sends is the input, then the end of the stream.
class ScriptedServer final : public ByteStream {
public:
    ScriptedServer(std::string bytes, std::uint32_t seed) : bytes(std::move(bytes)), seed(seed) {}

    void sendAll(const std::string& data, Clock::time_point /*deadline*/) override
    {
        sent += data.size();
    }
    [[nodiscard]] bool stalled() const override { return false; }
    void resume(Clock::time_point /*deadline*/) override {}
    [[nodiscard]] std::uint64_t written() const override { return sent; }
    [[nodiscard]] std::uint64_t unacknowledged() const override { return 0; }
    void resetOnClose() noexcept override {}
    std::size_t receive(char* buffer, std::size_t size, Clock::time_point /*deadline*/) override
    {
        seed = seed * 1103515245U + 12345U;
        const std::size_t piece = 1 + (seed >> 16U) % 64U;
        const std::size_t take = std::min({piece, size, bytes.size() - at});
        std::memcpy(buffer, bytes.data() + at, take);
        at += take;
        return take; // 0 at the end: the server closed
    }
    bool readable() override { return true; }
    [[noreturn]] void fail(const std::string& what) const override
    {
        throw std::runtime_error("syslog fuzz: " + what);
    }

private:
    std::string bytes;
    std::uint32_t seed;
    std::size_t at = 0;
    std::uint64_t sent = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    auto server = std::make_unique<ScriptedServer>(fuzz::text(data + 1, size - 1), data[0]);
    try {
        RelpSession session(std::move(server), std::chrono::milliseconds(100));
        session.send("<13>1 - host app - - - first");
        static_cast<void>(session.usable());
        static_cast<void>(
            session.sendRun({"<13>1 - host app - - - second", "<13>1 - host app - - - third"},
                            Clock::now() + std::chrono::milliseconds(100)));
        // A deadline already passed: the answers that are there, no wait for more.
        static_cast<void>(session.answers(Clock::now()));
        session.send("<13>1 - host app - - - fourth");
    } catch (const std::runtime_error&) {
    }
    return 0;
}
