// Times one Save of the syslog saver per transport against a private rsyslogd, for the
// README's figures. Not a test. For a 100-byte message it prints the median and the 99th
// percentile of 2000 saves, after 100 untimed ones; over TLS also the first Save of a new
// saver, which pays for the connection and the handshake. Then, for 100 B, 10 KB and 1 MB,
// the Save over tcp, tls and relp beside its floor on the same server, in turns: the same
// frames in one write on a connection of its own (over tls, one SSL_write), and over relp the
// same transactions in one write with every answer awaited.
// Usage: syslog_cost [count]
#include "benchmarks/Loopback.h"
#include "benchmarks/Main.h"
#include "benchmarks/Rounds.h"
#include "benchmarks/SaverFactory.h"
#include "benchmarks/TlsRsyslog.h"
#include "savers/syslog/SyslogSaver.h"
#include "savers/syslog/framing/RelpFrame.h"
#include "savers/syslog/message/MessageParts.h"
#include "tests/support/Rsyslog.h"
#include "tests/support/TestSupport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::size_t ninetyNinth = 99;
const std::chrono::milliseconds closePause{5};
const std::size_t readSize = 65536; // what the RELP floor reads at once

double microseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

void report(const std::string& label, const std::vector<double>& times)
{
    const bench::Spread spread = bench::spreadOf(times);
    std::printf("%-26s median %8.1f us   p99 %8.1f us   max %8.1f us\n", label.c_str(),
                spread.median, bench::percentileOf(times, ninetyNinth), spread.max);
}

// The first Save of a saver made afresh each time: a new connection (and handshake) each.
// The pause after each lets rsyslogd close its end, or its listen queue fills.
void measureFirst(const std::string& label, const std::string& destination, std::size_t count)
{
    const std::string message(100, 'x');
    std::vector<double> times;
    times.reserve(count);
    static const BuildSaverFunction build = bench::saverFactory(SYSLOG_SAVER_PATH);
    for (std::size_t index = 0; index < count; ++index) {
        {
            const std::unique_ptr<ISaver> saver(build(destination, ISaver::Middle));
            const Clock::time_point start = Clock::now();
            saver->Save(message, ISaver::Middle);
            times.push_back(microseconds(Clock::now() - start));
        }
        std::this_thread::sleep_for(closePause);
    }
    report(label, times);
}

void measure(const std::string& label, const std::string& destination, std::size_t count)
{
    static const BuildSaverFunction build = bench::saverFactory(SYSLOG_SAVER_PATH);
    const std::unique_ptr<ISaver> saver(build(destination, ISaver::Middle));
    const std::string message(100, 'x');
    const std::size_t warmUp = 100;
    for (std::size_t index = 0; index < warmUp; ++index) {
        saver->Save(message, ISaver::Middle);
    }
    std::vector<double> times;
    times.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        const Clock::time_point start = Clock::now();
        saver->Save(message, ISaver::Middle);
        times.push_back(microseconds(Clock::now() - start));
    }
    report(label, times);
}

// A connection of the floor's own to 127.0.0.1:port, blocking, closed with it.
class Plain {
public:
    explicit Plain(int port) : fd(bench::loopbackConnection(port)) {}
    virtual ~Plain() = default;
    Plain(const Plain&) = delete;
    Plain& operator=(const Plain&) = delete;
    Plain(Plain&&) = delete;
    Plain& operator=(Plain&&) = delete;

    virtual void write(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t count =
                ::send(fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (count <= 0) {
                throw std::runtime_error("floor: send failed");
            }
            done += static_cast<std::size_t>(count);
        }
    }
    virtual std::size_t read(char* buffer, std::size_t size)
    {
        // Each answer acknowledged at once, or rsyslogd (Nagle's algorithm) holds the next one
        // for the delayed ACK, 40 ms.
        const int yes = 1;
        setsockopt(fd.get(), IPPROTO_TCP, TCP_QUICKACK, &yes, sizeof yes);
        const ssize_t count = ::recv(fd.get(), buffer, size, 0);
        if (count <= 0) {
            throw std::runtime_error("floor: the server closed or failed");
        }
        return static_cast<std::size_t>(count);
    }

protected:
    kit::Fd fd;
};

// The same over TLS, checked against the test authority: one SSL_write for all the bytes.
class Tls : public Plain {
public:
    Tls(int port, const std::string& authority)
        : Plain(port), context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free),
          connection(nullptr, &SSL_free)
    {
        if (context == nullptr ||
            SSL_CTX_load_verify_locations(context.get(), authority.c_str(), nullptr) != 1) {
            throw std::runtime_error("floor: cannot load the authority");
        }
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
        connection.reset(SSL_new(context.get()));
        SSL_set_fd(connection.get(), fd.get());
        if (SSL_connect(connection.get()) != 1) {
            throw std::runtime_error("floor: no TLS handshake");
        }
    }
    void write(const std::string& bytes) override
    {
        if (SSL_write(connection.get(), bytes.data(), static_cast<int>(bytes.size())) !=
            static_cast<int>(bytes.size())) {
            throw std::runtime_error("floor: SSL_write failed");
        }
    }
    std::size_t read(char* buffer, std::size_t size) override
    {
        const int count = SSL_read(connection.get(), buffer, static_cast<int>(size));
        if (count <= 0) {
            throw std::runtime_error("floor: SSL_read failed");
        }
        return static_cast<std::size_t>(count);
    }

private:
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context;
    std::unique_ptr<SSL, decltype(&SSL_free)> connection;
};

// RELP over a plain connection: opened as the saver opens it, then each message's parts as
// transactions in one write, every answer awaited.
class Relp {
public:
    explicit Relp(int port) : link(port)
    {
        transact({{"open", "relp_version=0\nrelp_software=floor,1.0\ncommands=syslog"}});
    }
    void send(const std::vector<std::string>& parts)
    {
        std::vector<std::pair<std::string, std::string>> frames;
        frames.reserve(parts.size());
        for (const std::string& part : parts) {
            frames.emplace_back("syslog", part);
        }
        transact(frames);
    }

private:
    void transact(const std::vector<std::pair<std::string, std::string>>& frames)
    {
        std::string bytes;
        for (const auto& frame : frames) {
            bytes += savers::syslog::framing::RelpFrame{next++, frame.first, frame.second}.encode();
        }
        link.write(bytes);
        std::size_t answered = 0;
        std::vector<char> buffer(readSize);
        while (answered < frames.size()) {
            while (answered < frames.size() && reader.next()) {
                ++answered;
            }
            if (answered < frames.size()) {
                reader.add(buffer.data(), link.read(buffer.data(), buffer.size()));
            }
        }
    }

    Plain link;
    savers::syslog::framing::RelpReader reader;
    unsigned long next = 1;
};

std::string octetCounted(const std::vector<std::string>& parts)
{
    std::string frames;
    for (const std::string& part : parts) {
        frames += std::to_string(part.size()) + ' ' + part;
    }
    return frames;
}

// The saver's Save of size bytes against its floor, in turns, the order turned round each
// time. floor sends the same parts the saver makes of the message.
void measureAgainstFloor(const std::string& label, const std::string& destination, std::size_t size,
                         std::size_t count,
                         const std::function<void(const std::vector<std::string>&)>& floor)
{
    static const BuildSaverFunction build = bench::saverFactory(SYSLOG_SAVER_PATH);
    const std::unique_ptr<ISaver> saver(build(destination, ISaver::Middle));
    std::string message;
    while (message.size() < size) {
        message += "disk almost full on /var: 93% used, 1.2 GB left ";
    }
    message.resize(size);
    const savers::syslog::message::MessageFormat format(
        savers::syslog::message::MessageFormat::Style::Rfc5424,
        savers::syslog::message::MessageFormat::machineName(), getpid());
    std::vector<double> saves;
    std::vector<double> floors;
    const std::size_t warmUp = 5;
    const std::chrono::microseconds settle{size / 32}; // 32 ms a MB
    for (std::size_t index = 0; index < count + warmUp; ++index) {
        // Made afresh each time, as the saver makes its own: its cost is the saver's too.
        const auto parts = savers::syslog::message::partsOf(
            format, message, ISaver::Middle,
            savers::syslog::message::MessageFormat::Moment::at(std::chrono::system_clock::now()));
        for (int turn = 0; turn < 2; ++turn) {
            // Untimed: the server reads what the other contender sent before this one starts,
            // or the second of the two pays for the first's megabyte.
            std::this_thread::sleep_for(settle);
            const Clock::time_point start = Clock::now();
            if ((turn == 0) == (index % 2 == 0)) {
                saver->Save(message, ISaver::Middle);
                if (index >= warmUp) {
                    saves.push_back(microseconds(Clock::now() - start));
                }
            } else {
                floor(parts);
                if (index >= warmUp) {
                    floors.push_back(microseconds(Clock::now() - start));
                }
            }
        }
    }
    const bench::Spread save = bench::spreadOf(saves);
    const bench::Spread hand = bench::spreadOf(floors);
    std::printf("%-5s %8zu B  Save %9.1f / %9.1f / %9.1f us   floor %9.1f / %9.1f / %9.1f us"
                "   ratio %.2f  (%zu each)\n",
                label.c_str(), size, save.min, save.median, save.max, hand.min, hand.median,
                hand.max, save.median / hand.median, count);
}

} // namespace

int main(int argc, char** argv)
{
    return bench::exitStatusOf([&] {
        const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
        const TempDir folder;
        Rsyslog server(folder.path());
        server.start();
        for (const char* transport : {"tcp", "udp", "unix", "relp"}) {
            measure(transport, server.destination(transport), count);
        }
        // A server of its own, in a folder of its own with the certificates it shows.
        bench::TlsRsyslog secure;
        const std::string trust = "?ca=" + secure.certificates.pem("ca");
        measure("tls", secure.server.destination("tls") + trust, count);
        measure("relp+tls", secure.server.destination("relp+tls") + trust, count);
        std::printf("\nA Save against its floor on the same server, min / median / max, "
                    "ratio of the medians:\n");
        const std::size_t kilobyte = 1024;
        for (const std::size_t size : {std::size_t{100}, 10 * kilobyte, kilobyte * kilobyte}) {
            const std::size_t rounds = size > 100 * kilobyte ? count / 20 : count / 4;
            Plain plain(server.port("tcp"));
            measureAgainstFloor("tcp", server.destination("tcp"), size, rounds,
                                [&plain](const auto& parts) { plain.write(octetCounted(parts)); });
            Tls tls(secure.server.port("tls"), secure.certificates.pem("ca"));
            measureAgainstFloor("tls", secure.server.destination("tls") + trust, size, rounds,
                                [&tls](const auto& parts) { tls.write(octetCounted(parts)); });
            Relp relp(server.port("relp"));
            measureAgainstFloor("relp", server.destination("relp"), size, rounds,
                                [&relp](const auto& parts) { relp.send(parts); });
        }
        const std::size_t fresh = std::max<std::size_t>(count / 20, 1);
        measureFirst("tcp, new connection", server.destination("tcp"), fresh);
        measureFirst("relp, new connection", server.destination("relp"), fresh);
        measureFirst("tls, new handshake", secure.server.destination("tls") + trust, fresh);
        measureFirst("relp+tls, new handshake", secure.server.destination("relp+tls") + trust,
                     fresh);
        return 0;
    });
}
