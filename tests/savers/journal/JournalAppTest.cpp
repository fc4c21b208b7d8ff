// The built program with the journal saver as its libsaver.so, run as a child process against
// a journald of the test's own, and read back with journalctl.
#include "kit/Fd.h"
#include "kit/MessageId.h"
#include "tests/savers/journal/PrivateJournal.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string journalSaverPath()
{
    return JOURNAL_SAVER_PATH;
}

// Wall-clock time, because the tests compare it with FIRST_SAVE_USEC, which another process
// stamps. A steady clock would share no epoch with that field.
std::int64_t nowMicroseconds()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The fields of a record that the client set: the journal's own begin with "_".
std::map<std::string, std::string> clientFields(const JournalRecord& record)
{
    std::map<std::string, std::string> fields;
    for (const auto& [name, value] : record) {
        if (name[0] != '_') {
            fields[name] = value;
        }
    }
    return fields;
}

// Both ends are included: "before " from 1 to 5 gives "before 1" up to "before 5". When from is
// greater than to, the list is empty.
std::vector<std::string> numbered(const std::string& prefix, int from, int to)
{
    std::vector<std::string> texts;
    for (int i = from; i <= to; ++i) {
        texts.push_back(prefix + std::to_string(i));
    }
    return texts;
}

// The program reads two lines per message, the text and then its importance. The second newline
// leaves the importance empty, so each message takes the base importance that start passes,
// Middle.
std::string inputOf(const std::vector<std::string>& texts)
{
    std::string input;
    for (const std::string& text : texts) {
        input += text + "\n\n";
    }
    return input;
}

// Gives each test a folder with the journal saver installed and a journald that is made but not
// yet running. A test calls journal->start() itself, so the tests of a missing or wrong socket can
// leave that out. The usual path is start, write or finish, then reading the entries back by their
// identifier.
class JournalAppTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The check comes before the journal is made. GTEST_SKIP returns from SetUp, and the test
        // body is then not run, so no test meets a null journal.
        const std::string why = PrivateJournal::unavailable();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        journal = std::make_unique<PrivateJournal>();
        dir.installPlugin(journalSaverPath());
    }

    // The child runs in the test's folder, where SetUp installed the saver. The second argument is
    // the base importance, used for messages whose importance line is empty.
    std::unique_ptr<Process> start(const std::string& argument) const
    {
        return std::make_unique<Process>(appPath(), std::vector<std::string>{argument, "Middle"},
                                         dir.path());
    }

    // Sends the last input with the quit command, closes the pipe and waits up to 60 seconds for
    // the end, returned as text such as "exit 0". The caller keeps the process, so its error
    // output can still be read afterwards.
    static std::string finish(Process& app, const std::string& input = "")
    {
        app.write(input + "!quit\n");
        app.closeStdin();
        return app.wait(60s);
    }

    TempDir dir;
    std::unique_ptr<PrivateJournal> journal;
};

// ---- Every field, the text byte for byte ----

struct FieldsCase {
    std::string name;
    std::string argument;
    // Has two uses: the key the entries are looked up by, and the SYSLOG_IDENTIFIER expected in
    // each. "journal:" names none, and the entries then carry "app".
    std::string identifier;
    // The values as they should be stored, after the percent escapes in the argument are decoded.
    std::map<std::string, std::string> userFields;
};

// GoogleTest finds this overload by the type's namespace and prints the case's name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const FieldsCase& param, std::ostream* out)
{
    *out << param.name;
}

// JournalAppTest already derives from testing::Test, so the parameter comes through
// WithParamInterface. TestWithParam would bring in a second testing::Test base.
class JournalAppFields : public JournalAppTest, public testing::WithParamInterface<FieldsCase> {};

TEST_P(JournalAppFields, EveryEntryCarriesItsFieldsAndTheExactText)
{
    const FieldsCase& param = GetParam();
    journal->start();
    struct Sent {
        std::string text;
        std::string importance; // as typed; empty takes the base importance, Middle
        // The syslog level expected for the importance: High is 4 (warning), Middle 5 (notice) and
        // Low 6 (informational).
        std::string priority;
        std::string name;
    };
    // Texts that a saver could alter or drop: control characters, bytes that are not valid UTF-8,
    // characters of several bytes, and texts of 1 MiB and 10 MiB. None may hold a newline, as that
    // would end the text's line in the input and shift every line after it.
    const std::vector<Sent> sent{
        {"a\ttab", "High", "4", "High"},
        {"an \x1b[31mescape\x1b[0m", "Low", "6", "Low"},
        {"not UTF-8: \xff\xfe\xc3(", "", "5", "Middle"},
        {"caf\xc3\xa9 \xe2\x82\xac", "Middle", "5", "Middle"},
        {std::string(1 << 20, 'm'), "High", "4", "High"},
        {std::string(10 << 20, 'b'), "Low", "6", "Low"},
    };
    std::string input;
    for (const Sent& one : sent) {
        input += one.text + '\n' + one.importance + '\n';
    }
    // Taken before the program starts, and its partner after the program has ended, so the time of
    // every save must lie between the two.
    const std::int64_t before = nowMicroseconds();
    const auto app = start(param.argument);
    ASSERT_EQ(finish(*app, input), "exit 0") << app->err();
    const std::int64_t after = nowMicroseconds();

    const std::vector<JournalRecord> records = journal->entries(param.identifier);
    // An assertion that ends the test, because the loop below indexes records by the position in
    // sent.
    ASSERT_EQ(records.size(), sent.size());
    // Starting from before lets one comparison check both the lower bound of the first entry and
    // the order of the later ones. Equal times pass, as two saves may fall in the same
    // microsecond.
    std::int64_t previous = before;
    // The first comparison is against this default value, so it has to sort below any identifier
    // the program makes.
    kit::MessageId previousId;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        std::map<std::string, std::string> fields = clientFields(records[i]);
        // A missing field reads as an empty string here, on which stoll throws, so the test fails
        // rather than taking the time as zero.
        const std::int64_t time = std::stoll(fields["FIRST_SAVE_USEC"]);
        EXPECT_GE(time, previous) << i;
        EXPECT_LE(time, after) << i;
        previous = time;
        // Each message its own identifier, in the order they were made.
        const kit::MessageId messageId = kit::MessageId::parse(fields["MESSAGE_UUID"]);
        EXPECT_LT(previousId, messageId) << i;
        previousId = messageId;
        // These two differ on each run and were checked above. They are removed so that the rest
        // can be compared as a whole map.
        fields.erase("FIRST_SAVE_USEC");
        fields.erase("MESSAGE_UUID");
        std::map<std::string, std::string> expected{{"MESSAGE", sent[i].text},
                                                    {"PRIORITY", sent[i].priority},
                                                    {"SYSLOG_FACILITY", "1"},
                                                    {"SYSLOG_IDENTIFIER", param.identifier},
                                                    {"IMPORTANCE", sent[i].name}};
        // insert leaves a key that is already there unchanged, so a case's own fields add to the
        // fixed ones and cannot replace them.
        expected.insert(param.userFields.begin(), param.userFields.end());
        // Nothing but these: no CODE_FILE or the like.
        EXPECT_TRUE(fields == expected) << "entry " << i << " differs";
    }
}

// In the second case "&" separates the fields, so an ampersand inside a value is written %26 and a
// newline %0A: "two%0Alines%26more" must be stored as "two", a newline, then "lines&more".
INSTANTIATE_TEST_SUITE_P(
    Arguments, JournalAppFields,
    testing::Values(FieldsCase{"Default", "journal:", "app", {}},
                    FieldsCase{"OwnIdentifierAndFields",
                               "journal:backup?UNIT_OF_WORK=nightly&NOTE=two%0Alines%26more",
                               "backup",
                               {{"UNIT_OF_WORK", "nightly"}, {"NOTE", "two\nlines&more"}}}),
    [](const testing::TestParamInfo<FieldsCase>& info) { return info.param.name; });

// ---- Refused at the start ----

TEST_F(JournalAppTest, AJournalThatIsNotThereIsRefusedAtTheStart)
{
    // The journal is deliberately not started, so nothing listens on the socket when the program
    // looks for it.
    const auto app = start("journal:");
    EXPECT_EQ(finish(*app, "lost?\n\n"), "exit 1");
    EXPECT_NE(app->err().find("no journal listens on /run/systemd/journal/socket"),
              std::string::npos)
        << app->err();
}

TEST_F(JournalAppTest, AStreamSocketWhereTheJournalsShouldBeIsRefusedSayingSo)
{
    // bind creates the socket's file but not its folder, so the folder has to be there first.
    fs::create_directories("/run/systemd/journal");
    const std::string path = "/run/systemd/journal/socket";
    const kit::Fd stream(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is 27 characters and its terminating zero, well within the 108 bytes Linux gives
    // sun_path.
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(stream.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(stream.get(), 1), 0);
    const auto app = start("journal:");
    EXPECT_EQ(finish(*app, "lost?\n\n"), "exit 1");
    EXPECT_NE(app->err().find("no journal listens on " + path +
                              " (it holds a stream socket, not the journal's datagram socket: "
                              "Protocol wrong type for socket)"),
              std::string::npos)
        << app->err();
}

TEST_F(JournalAppTest, AMalformedArgumentIsRefusedAtTheStartWithTheForms)
{
    // The journal runs here, so the exit can only come from the argument and not from a missing
    // socket.
    journal->start();
    const auto app = start("journal:?bad-name=1");
    EXPECT_EQ(finish(*app, "lost?\n\n"), "exit 1");
    EXPECT_NE(app->err().find("\"bad-name\" is neither sync nor a field name"), std::string::npos)
        << app->err();
    EXPECT_NE(app->err().find("use journal: or journal:IDENTIFIER"), std::string::npos)
        << app->err();
}

TEST_F(JournalAppTest, SyncIsRefusedAtTheStartForAnotherUser)
{
    journal->start();
    // The build tree may lie where the other user cannot reach: the program and the saver are
    // copied into the folder it runs in.
    const std::string ownApp = dir.file("app");
    fs::copy_file(appPath(), ownApp);
    // copy_file without an overwrite option fails when its target exists, and SetUp has already
    // installed a saver under this name.
    fs::remove(dir.file("libsaver.so"));
    fs::copy_file(journalSaverPath(), dir.file("libsaver.so"));
    // Replaces the folder's mode with 0755: the other user needs read and execute rights to enter
    // it and load the program and the saver.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    const std::vector<std::string> command =
        asOtherUser({ownApp, "journal:other?sync=1", "Middle"});
    if (command.empty()) {
        GTEST_SKIP() << "needs root and setpriv to run the program as another user";
    }
    Process app(command.front(), {command.begin() + 1, command.end()}, dir.path());
    EXPECT_EQ(finish(app, "lost?\n\n"), "exit 1");
    EXPECT_NE(app.err().find("sync=1 cannot be kept: the journal's varlink socket "
                             "/run/systemd/journal/io.systemd.journal is root's alone"),
              std::string::npos)
        << app.err();
    // Without sync=1 the same user may write entries.
    const std::vector<std::string> plainCommand = asOtherUser({ownApp, "journal:other", "Middle"});
    // The counterpart to the refusal: the same program, folder and user succeed once sync=1 is
    // gone, which shows that the option caused the refusal and not the access rights.
    Process plain(plainCommand.front(), {plainCommand.begin() + 1, plainCommand.end()}, dir.path());
    EXPECT_EQ(finish(plain, "from another user\n\n"), "exit 0") << plain.err();
    EXPECT_EQ(messagesOf(journal->entries("other")), std::vector<std::string>{"from another user"});
}

// ---- A journal that stops ----

TEST_F(JournalAppTest, AJournalStoppedForTwoSecondsLosesNothing)
{
    journal->start();
    const auto app = start("journal:restart");
    app->write(inputOf(numbered("before ", 1, 5)));
    // The first five must be stored before the stop. Otherwise some could be held back too, and
    // the entry at index 5 would not be the first one of the stop.
    ASSERT_TRUE(journal->waitForEntries("restart", 5, 20s));
    journal->stop();
    app->write(inputOf(numbered("while stopped ", 1, 5)));
    std::this_thread::sleep_for(2s); // the stop the test is about
    // Read before the new start, so a save time below it belongs to an attempt made while the
    // journal was down.
    const std::int64_t restarted = nowMicroseconds();
    journal->start();
    ASSERT_TRUE(journal->waitForEntries("restart", 10, 20s)) << app->err();
    app->write(inputOf(numbered("after ", 1, 5)));
    EXPECT_EQ(finish(*app), "exit 0") << app->err();
    std::vector<std::string> expected = numbered("before ", 1, 5);
    for (const std::string& text : numbered("while stopped ", 1, 5)) {
        expected.push_back(text);
    }
    for (const std::string& text : numbered("after ", 1, 5)) {
        expected.push_back(text);
    }
    const std::vector<JournalRecord> records = journal->entries("restart");
    // Comparing whole lists checks the order as well, and that no retry stored a message twice.
    EXPECT_EQ(messagesOf(records), expected);
    // The first message of the stop failed while the journal was down; its retries kept the
    // time of that first attempt.
    ASSERT_GT(records.size(), 5U);
    EXPECT_LT(std::stoll(records[5].at("FIRST_SAVE_USEC")), restarted);
}

// The system's limit on datagrams waiting in one Unix socket. If the file cannot be opened, the
// extraction leaves length alone and 512 is returned.
std::size_t datagramQueue()
{
    std::ifstream file("/proc/sys/net/unix/max_dgram_qlen");
    std::size_t length = 512;
    file >> length;
    return length;
}

TEST_F(JournalAppTest, AJournalThatStopsReadingFailsTheDeliveryInItsBoundAndLosesNothing)
{
    journal->start();
    const auto app = start("journal:paused");
    journal->pause();
    // Taken before any text is sent, so the time measured from here includes the whole wait of the
    // delivery that fails.
    const auto paused = Process::Clock::now();
    // More than the socket's queue holds, so that a send has to wait.
    const int count = static_cast<int>(datagramQueue()) + 20;
    const std::vector<std::string> texts = numbered("held ", 1, count);
    app->write(inputOf(texts));
    EXPECT_TRUE(app->waitForStderr("the journal took nothing within 1000 ms", 20s)) << app->err();
    EXPECT_GE(since(paused), 1000ms);
    // Tops the pause up to three seconds in all: if the failure is reported after 1.2 seconds, 1.8
    // remain. When the wait took longer than three seconds, the result is negative and the sleep
    // is left out.
    const auto stoppedFor = 3s - since(paused);
    if (stoppedFor.count() > 0) {
        std::this_thread::sleep_for(stoppedFor); // the rest of the stop the test is about
    }
    journal->resume();
    ASSERT_TRUE(journal->waitForEntries("paused", texts.size(), 30s)) << app->err();
    EXPECT_EQ(finish(*app), "exit 0") << app->err();
    EXPECT_EQ(messagesOf(journal->entries("paused")), texts);
}

// ---- sync=1: an entry the journal did not confirm ----

struct UnconfirmedCase {
    std::string name;
    bool restart;        // the stopped journal killed and another started, or only let go on
    // Read only when restart is true, as a journal that is merely resumed never goes away.
    bool retryWhileGone; // a retry finds no journal before the next one starts
};

void PrintTo(const UnconfirmedCase& param, std::ostream* out)
{
    *out << param.name;
}

class JournalAppUnconfirmed : public JournalAppTest,
                              public testing::WithParamInterface<UnconfirmedCase> {};

// A stopped journal holds the entry in its socket's queue: let go on, it writes it once; killed,
// the queue dies with it, and the entry must reach the journal that follows.
TEST_P(JournalAppUnconfirmed, TheEntryIsInTheJournalOnceAfterwards)
{
    // Each case writes under its own identifier, so its entries cannot be mixed up with those of
    // another case.
    const std::string identifier = "unconfirmed" + GetParam().name;
    journal->start();
    const auto app = start("journal:" + identifier + "?sync=1");
    app->write("h1\n\n");
    ASSERT_TRUE(journal->waitForEntries(identifier, 1, 20s)) << app->err();
    journal->pause();
    app->write("h2\n\n");
    // Once this is reported, h2 has been sent but not confirmed, which is the state both branches
    // below start from.
    ASSERT_TRUE(app->waitForStderr("the journal did not confirm that it wrote the entry", 20s))
        << app->err();
    if (GetParam().restart) {
        // The length of the error output before the kill. The search below starts there, so it
        // finds only a message printed after this point, and taking it before the kill misses no
        // early retry.
        const std::size_t seen = app->err().size();
        journal->kill();
        if (GetParam().retryWhileGone) {
            ASSERT_TRUE(app->waitForStderr("no journal listens on", 20s, seen)) << app->err();
        }
        journal->start();
    } else {
        journal->resume();
    }
    app->write("h3\n\n");
    EXPECT_EQ(finish(*app), "exit 0") << app->err();
    // A message given up would be reported with these words; a retry that succeeds later must not
    // end that way.
    EXPECT_EQ(app->err().find("Not saved"), std::string::npos) << app->err();

    const std::vector<JournalRecord> records = journal->entries(identifier);
    // A copy sent again is the same message under the same identifier.
    std::vector<std::string> messages;
    // Holds the first text seen under each identifier. Records h1, h2, h2, h3, with both h2 under
    // one identifier, give the messages h1, h2, h3.
    std::map<std::string, std::string> messageOf;
    for (const JournalRecord& record : records) {
        const std::string& messageId = record.at("MESSAGE_UUID");
        // emplace changes nothing when the identifier is known and returns the earlier entry, so
        // the next check compares a repeated copy with the first one.
        const auto [known, added] = messageOf.emplace(messageId, record.at("MESSAGE"));
        EXPECT_EQ(known->second, record.at("MESSAGE")) << messageId;
        if (added) {
            messages.push_back(record.at("MESSAGE"));
        }
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"h1", "h2", "h3"})) << app->err();
    // Only a resumed journal must hold exactly three records. After a kill, the check above
    // accepts a second copy of h2 as long as it has the same identifier.
    if (!GetParam().restart) {
        EXPECT_EQ(records.size(), 3U) << "the journal that held h2 got it twice";
    }
    // The failure named the identifier h2 is stored under.
    for (const JournalRecord& record : records) {
        if (record.at("MESSAGE") == "h2") {
            EXPECT_NE(app->err().find("MESSAGE_UUID=" + record.at("MESSAGE_UUID")),
                      std::string::npos)
                << app->err();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    JournalStates, JournalAppUnconfirmed,
    testing::Values(UnconfirmedCase{"Resumed", false, false},
                    UnconfirmedCase{"Restarted", true, false},
                    UnconfirmedCase{"RestartedAfterARetryFoundNone", true, true}),
    [](const testing::TestParamInfo<UnconfirmedCase>& info) { return info.param.name; });

} // namespace
