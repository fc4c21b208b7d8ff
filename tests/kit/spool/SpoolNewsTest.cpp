// The spool's sender tells its news when it happens, through the program's news channel: a
// server that cannot be reached, with the reason, once, however often the sender tries again,
// and once more when it takes messages again, each with the count of what waits; no second
// message has to be typed for either line to show.
#include "tests/support/Process.h"
#include "tests/support/Rsyslog.h"
#include "tests/support/SyslogLines.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(SpoolNews, TheSendersStateShowsWhenItChangesOncePerChange)
{
    TempDir folder; // rsyslogd's
    TempDir work;   // the program's, with the syslog saver
    work.installPlugin(SYSLOG_SAVER_PATH);
    Rsyslog server(folder.path()); // not started yet: its port is closed
    const std::string spoolPath = work.file("news.db");
    Process app(
        appPath(),
        std::vector<std::string>{server.destination("tcp") + "?spool=" + spoolPath, "Middle"},
        work.path());
    ASSERT_TRUE(app.waitForStdout("Enter message", 5s)) << app.err();

    app.write("one\n\n");
    const auto typed = Process::Clock::now();
    const std::string unreachable = "spooled: 1 message waits in \"" + spoolPath + "\"; ";
    ASSERT_TRUE(app.waitForStderr(unreachable, 5s)) << app.err();
    EXPECT_LT(since(typed), 1s) << app.err();
    ASSERT_TRUE(app.waitForStderr("Connection refused\n", 1s)) << app.err();

    // The sender tries again each second; the user hears of it once.
    server.start();
    ASSERT_TRUE(server.waitForLines(1, 10s)) << server.output();
    ASSERT_TRUE(app.waitForStderr("takes messages again\n", 5s)) << app.err();
    app.write("!quit\n");
    EXPECT_EQ(app.wait(15s), "exit 0") << app.err();
    const std::string err = app.err();
    EXPECT_EQ(countOf(err, "spooled: "), 2U) << err;
    EXPECT_EQ(countOf(err, unreachable), 1U) << err;
    EXPECT_NE(err.find("spooled: 0 messages wait in \"" + spoolPath + "\"; "), std::string::npos)
        << err;
    EXPECT_EQ(textsOf(server.lines()), std::vector<std::string>{"one"});
}

} // namespace
