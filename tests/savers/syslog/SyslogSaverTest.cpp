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

using savers::syslog::SyslogSaver;
using savers::syslog::framing::Transport;
using savers::syslog::message::MessageFormat;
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

// The identifier of a message without a spool: made at its first attempt and sent again with
// a retry, so that a receiver sees a repeat as one; the next message has a later one.
TEST(SyslogSaver, ARetryCarriesTheIdentifierOfTheFirstAttempt)
{
    // Every attempt, the failed one too: the fake's send is called before it fails.
    class Attempts : public Transport {
    public:
        explicit Attempts(std::vector<std::string>& tried) : tried(tried) {}
        void send(const std::string& message) override
        {
            tried.push_back(message);
            if (tried.size() == 2) {
                throw std::runtime_error("syslog fake: connection lost");
            }
        }

    private:
        std::vector<std::string>& tried;
    };
    std::vector<std::string> tried;
    SyslogSaver saver(std::make_unique<Attempts>(tried),
                      MessageFormat(Style::Rfc5424, "host", 1, 1, "app",
                                    MessageFormat::structuredDataId("32473")));
    saver.Save("one", ISaver::Low);
    EXPECT_THROW(saver.Save("two", ISaver::Low), std::runtime_error);
    saver.Save("two", ISaver::Low);
    saver.Save("two", ISaver::Low); // typed again: another message
    ASSERT_EQ(tried.size(), 4U);
    std::vector<std::string> ids;
    const std::string opening = "[msg@32473 id=\"";
    for (const std::string& message : tried) {
        const std::size_t at = message.find(opening);
        ASSERT_NE(at, std::string::npos) << message;
        ids.push_back(message.substr(at + opening.size(), 36));
    }
    EXPECT_LT(ids[0], ids[1]);
    EXPECT_EQ(ids[1], ids[2]);
    EXPECT_LT(ids[2], ids[3]);
}

} // namespace
