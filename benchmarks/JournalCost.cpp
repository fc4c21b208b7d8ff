// Times the journal saver's Save against the same entry sent by hand with libsystemd's
// sd_journal_sendv, and with sync=1 against sd_journal_sendv followed by the same varlink
// Synchronize call by hand. Not a test: it needs a journald, and benchmarks/journal.sh runs
// it inside a private mount namespace with one of its own. The contenders take turns, one
// call each, so that the journal's own pace falls on both alike. Usage: journal_cost [count]
#define SD_JOURNAL_SUPPRESS_LOCATION // the saver sends no CODE_FILE and the like either
#include "benchmarks/SaverFactory.h"
#include "include/app/ISaver.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::size_t defaultCount = 5000;
const std::size_t warmUpShare = 10; // a tenth of the count, untimed, before the timed calls
const std::size_t syncedShare = 5;  // with sync=1 a fifth of the count: each takes longer
const std::size_t percentile = 99;
const std::size_t percent = 100;
const std::size_t smallMessage = 100;
const std::size_t largeMessage = std::size_t{64} * 1024;
const std::chrono::microseconds sendGap{500};
const std::size_t replyRoom = 64;

std::unique_ptr<ISaver> journalSaver(const std::string& argument)
{
    const BuildSaverFunction build = bench::saverFactory(JOURNAL_SAVER_PATH);
    return std::unique_ptr<ISaver>(build(argument, ISaver::Middle));
}

// The saver's fields, by hand.
void sendByHand(const std::string& message)
{
    const long long time = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    // An identifier of the saver's length: making one costs next to nothing beside the send.
    const std::array<std::string, 7> fields = {"MESSAGE=" + message,
                                               "PRIORITY=5",
                                               "IMPORTANCE=Middle",
                                               "FIRST_SAVE_USEC=" + std::to_string(time),
                                               "MESSAGE_UUID=019b5a2e-7c3b-7000-8000-000000000000",
                                               "SYSLOG_FACILITY=1",
                                               "SYSLOG_IDENTIFIER=by-hand"};
    std::array<iovec, fields.size()> parts{};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        parts[i].iov_base = const_cast<char*>(fields[i].data()); // NOLINT: iovec is not const
        parts[i].iov_len = fields[i].size();
    }
    const int result = sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
    if (result < 0) {
        throw std::runtime_error("sd_journal_sendv failed with " + std::to_string(result));
    }
}

// journalctl --sync's call, blocking, as it makes it.
void syncByHand()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/run/systemd/journal/io.systemd.journal");
    const std::string call =
        std::string(R"({"method":"io.systemd.Journal.Synchronize","parameters":{}})") + '\0';
    std::array<char, replyRoom> reply{};
    const bool done =
        fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, call.data(), call.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(call.size()) &&
        ::recv(fd, reply.data(), reply.size(), 0) > 0;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!done) {
        throw std::runtime_error("the sync by hand failed");
    }
}

struct Contender {
    const char* label;
    std::function<void()> call;
    std::vector<double> times;
};

void race(const char* title, std::vector<Contender>& contenders, std::size_t count,
          std::chrono::microseconds gap)
{
    for (std::size_t i = 0; i < count / warmUpShare; ++i) { // warming up, untimed
        for (Contender& contender : contenders) {
            contender.call();
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t k = 0; k < contenders.size(); ++k) {
            // Untimed room for the journal to take in what came before: otherwise a call
            // waits for the entries of the other contender's, and the figure is the
            // journal's pace rather than the call's.
            std::this_thread::sleep_for(gap);
            // The order turned round each time: neither always follows the other.
            Contender& contender = contenders[(i + k) % contenders.size()];
            const Clock::time_point start = Clock::now();
            contender.call();
            contender.times.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    std::printf("%s (%zu calls each)\n", title, count);
    double base = 0;
    for (Contender& contender : contenders) {
        std::sort(contender.times.begin(), contender.times.end());
        const double median = contender.times[contender.times.size() / 2];
        if (base == 0) {
            base = median;
        }
        std::printf("  %-40s median %8.2f us  p99 %8.2f us  min %8.2f us  max %8.2f us  "
                    "(%.2fx of the first)\n",
                    contender.label, median,
                    contender.times[contender.times.size() * percentile / percent],
                    contender.times.front(), contender.times.back(), median / base);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : defaultCount;
    try {
        for (const std::size_t size : {smallMessage, largeMessage}) {
            const std::string message(size, 'x');
            const auto saver = journalSaver("journal:bench");
            std::vector<Contender> plain{
                {"sd_journal_sendv, same fields", [&] { sendByHand(message); }, {}},
                {"Save", [&] { saver->Save(message, ISaver::Middle); }, {}}};
            race(("handed over, " + std::to_string(size) + "-byte message").c_str(), plain, count,
                 sendGap);

            const auto syncing = journalSaver("journal:bench?sync=1");
            std::vector<Contender> synced{
                {"sd_journal_sendv + Synchronize by hand",
                 [&] {
                     sendByHand(message);
                     syncByHand();
                 },
                 {}},
                {"Save, sync=1", [&] { syncing->Save(message, ISaver::Middle); }, {}}};
            race(("written, " + std::to_string(size) + "-byte message").c_str(), synced,
                 count / syncedShare, std::chrono::microseconds(0));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "journal_cost: %s\n", error.what());
        return 1;
    }
    return 0;
}
