// Times one Save of the syslog saver per transport against a private rsyslogd, for the
// README's figures. Not a test: it prints the median and the 99th percentile of 2000 saves
// of a 100-byte message each, after 100 untimed ones; over TLS also the first Save of a new
// saver, which pays for the connection and the handshake. Usage: syslog_cost [count]
#include "savers/syslog/SyslogSaver.h"
#include "tests/support/Rsyslog.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The plug-in's factory, from the module itself, as the program finds it. The module stays
// loaded until the end.
BuildSaverFunction factory()
{
    void* const module = dlopen(SYSLOG_SAVER_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        throw std::runtime_error(dlerror());
    }
    void* const symbol = dlsym(module, "BuildSaver");
    if (symbol == nullptr) {
        throw std::runtime_error(dlerror());
    }
    return reinterpret_cast<BuildSaverFunction>(symbol); // NOLINT: how dlsym is used
}

using Clock = std::chrono::steady_clock;

const std::size_t ninetyNinth = 99;
const std::size_t percent = 100;
const std::chrono::milliseconds closePause{5};

double microseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

void report(const std::string& label, std::vector<double>& times)
{
    std::sort(times.begin(), times.end());
    std::printf("%-26s median %8.1f us   p99 %8.1f us   max %8.1f us\n", label.c_str(),
                times[times.size() / 2], times[times.size() * ninetyNinth / percent], times.back());
}

// The first Save of a saver made afresh each time: a new connection (and handshake) each.
// The pause after each lets rsyslogd close its end, or its listen queue fills.
void measureFirst(const std::string& label, const std::string& destination, std::size_t count)
{
    const std::string message(100, 'x');
    std::vector<double> times;
    times.reserve(count);
    static const BuildSaverFunction build = factory();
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
    static const BuildSaverFunction build = factory();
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

} // namespace

int main(int argc, char** argv)
{
    try {
        const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
        const TempDir folder;
        Rsyslog server(folder.path());
        server.start();
        for (const char* transport : {"tcp", "udp", "unix", "relp"}) {
            measure(transport, server.destination(transport), count);
        }
        // A server of its own, in a folder of its own with the certificates it shows.
        const TempDir tlsFolder;
        const TestCertificates certificates(tlsFolder.path());
        Rsyslog tlsServer(tlsFolder.path(), RsyslogTls());
        tlsServer.start();
        const std::string trust = "?ca=" + certificates.pem("ca");
        measure("tls", tlsServer.destination("tls") + trust, count);
        measure("relp+tls", tlsServer.destination("relp+tls") + trust, count);
        const std::size_t fresh = std::max<std::size_t>(count / 20, 1);
        measureFirst("tcp, new connection", server.destination("tcp"), fresh);
        measureFirst("relp, new connection", server.destination("relp"), fresh);
        measureFirst("tls, new handshake", tlsServer.destination("tls") + trust, fresh);
        measureFirst("relp+tls, new handshake", tlsServer.destination("relp+tls") + trust, fresh);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
}
