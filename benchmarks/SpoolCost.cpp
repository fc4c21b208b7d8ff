// The cost of a spooled Save (one durable transaction) while the server is down, and the time
// the sender takes for a backlog once it is up: the syslog saver's spool as the plug-in makes
// it for a spooled tcp:// destination, against a private rsyslogd. Built with the tests, whose
// rsyslogd it starts.
//   build/spool_cost [saves]
#include "Addresses.h"
#include "Clock.h"
#include "Connector.h"
#include "Destination.h"
#include "MessageFormat.h"
#include "OctetCounting.h"
#include "Rsyslog.h"
#include "SpoolingSaver.h"
#include "SyslogForwarder.h"
#include "TestSupport.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kit::net::Clock;
using syslogsaver::destination::Destination;
using syslogsaver::message::MessageFormat;

const int defaultSaves = 1000;
const std::size_t messageSize = 100;
const std::size_t ninetieth = 90;
const std::size_t percent = 100;

long long waitingIn(const std::string& path)
{
    sqlite3* database = nullptr;
    long long count = -1;
    if (sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* query = nullptr;
        if (sqlite3_prepare_v2(database, "SELECT count(*) FROM waiting", -1, &query, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(query) == SQLITE_ROW) {
            count = sqlite3_column_int64(query, 0);
        }
        sqlite3_finalize(query);
    }
    sqlite3_close(database);
    return count;
}

// The saver as the plug-in makes it for a spooled tcp:// destination.
std::unique_ptr<kit::spool::SpoolingSaver> spoolingSaver(const Rsyslog& server,
                                                         const std::string& spoolPath)
{
    kit::spool::SpoolingSaver::Settings settings;
    settings.path = spoolPath;
    return std::make_unique<kit::spool::SpoolingSaver>(
        settings, std::make_unique<syslogsaver::SyslogForwarder>(
                      server.destination("tcp"),
                      std::make_unique<syslogsaver::framing::OctetCountingTransport>(
                          std::make_unique<syslogsaver::connection::PlainConnector>(
                              syslogsaver::connection::endpointOf(
                                  Destination::parse(server.destination("tcp"))))),
                      MessageFormat(MessageFormat::Style::Rfc5424, "bench", 1)));
}

int measure(int count)
{
    const TempDir folder; // rsyslogd's config and received messages
    const TempDir work;   // the spool
    Rsyslog server(folder.path());
    const std::string spoolPath = work.file("central.db");
    const std::string message(messageSize, 'm');
    std::vector<double> micros;
    {
        const auto saver = spoolingSaver(server, spoolPath);
        for (int i = 0; i < count; ++i) {
            const auto start = Clock::now();
            try {
                saver->Save(message, ISaver::Middle);
            } catch (const std::exception&) {
                // the line about the server being down: offered again, as the program does
                saver->Save(message, ISaver::Middle);
            }
            micros.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    std::sort(micros.begin(), micros.end());
    std::cout << "spooled Save of a 100-byte message, " << count << " saves: min " << micros.front()
              << " us, median " << micros[micros.size() / 2] << " us, 90th percentile "
              << micros[micros.size() * ninetieth / percent] << " us, max " << micros.back()
              << " us\n";
    if (waitingIn(spoolPath) != count) {
        std::cerr << "the spool holds " << waitingIn(spoolPath) << " messages, not " << count
                  << '\n';
        return 1;
    }

    server.start();
    const auto start = Clock::now();
    {
        const auto saver = spoolingSaver(server, spoolPath);
        if (!server.waitForLines(static_cast<std::size_t>(count), 60s)) {
            std::cerr << "the backlog did not reach rsyslogd within 60 s:\n" << server.output();
            return 1;
        }
    }
    std::cout << "a backlog of " << count << " spooled messages reached rsyslogd in "
              << std::chrono::duration<double, std::milli>(Clock::now() - start).count() << " ms\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return measure(argc > 1 ? std::max(std::atoi(argv[1]), 1) : defaultSaves);
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
}
