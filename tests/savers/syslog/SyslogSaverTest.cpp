// The saver over a transport played by the test: a message cut short resumes at the part that
// failed, with the header it had.
#include "savers/syslog/SyslogSaver.h"
#include "savers/syslog/framing/Transport.h"
#include "savers/syslog/message/MessageFormat.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using syslogsaver::SyslogSaver;
using syslogsaver::framing::Transport;
using syslogsaver::message::MessageFormat;
using Style = MessageFormat::Style;

// --- a message cut short -------------------------------------------------------------------

// Takes messages, failing the calls listed in failAt (counted from 1).
class FakeTransport : public Transport {
public:
    FakeTransport(std::vector<std::string>& sent, std::vector<int> failAt)
        : sent(sent), failAt(std::move(failAt))
    {
    }

    void send(const std::string& message) override
    {
        ++calls;
        for (const int call : failAt) {
            if (call == calls) {
                throw std::runtime_error("syslog fake: connection lost");
            }
        }
        sent.push_back(message);
    }

private:
    std::vector<std::string>& sent;
    std::vector<int> failAt;
    int calls = 0;
};

TEST(SyslogSaver, RetryOfAMessageCutShortSendsOnlyTheMissingPartsWithTheSameHeader)
{
    std::vector<std::string> sent;
    SyslogSaver saver(std::make_unique<FakeTransport>(sent, std::vector<int>{2, 5}),
                      MessageFormat(Style::Rfc5424, "host", 1));
    const std::string longText(20000, 'a');

    EXPECT_THROW(saver.Save(longText, ISaver::High), std::runtime_error); // part 2 fails
    ASSERT_EQ(sent.size(), 1U);
    saver.Save(longText, ISaver::High); // parts 2 and 3
    ASSERT_EQ(sent.size(), 3U);
    const std::string header = sent[0].substr(0, sent[0].find("[part"));
    for (std::size_t index = 0; index < sent.size(); ++index) {
        EXPECT_EQ(sent[index].compare(0, header.size(), header), 0);
        EXPECT_EQ(
            sent[index].compare(header.size(), 11, "[part " + std::to_string(index + 1) + "/3] "),
            0)
            << sent[index].substr(0, 80);
        EXPECT_LE(sent[index].size(), SyslogSaver::partLimit);
    }

    // A failure of a whole message, then a different one: nothing of the old one is resent.
    EXPECT_THROW(saver.Save("first", ISaver::Low), std::runtime_error); // call 5
    saver.Save("second", ISaver::Low);
    ASSERT_EQ(sent.size(), 4U);
    EXPECT_NE(sent[3].find(" - - second"), std::string::npos) << sent[3];
}

} // namespace
