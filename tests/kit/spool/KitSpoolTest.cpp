// The kit's spool on its own: the sender through a forwarder the test scripts, the migration
// of a spool of the layout before message identifiers, rows damaged on disk, and the spool's
// settings.
#include "kit/ErrorText.h"
#include "kit/MessageId.h"
#include "kit/spool/IForwarder.h"
#include "kit/spool/Spool.h"
#include "kit/spool/SpoolLock.h"
#include "kit/spool/SpoolSettings.h"
#include "kit/spool/SpoolSize.h"
#include "kit/spool/SpoolingSaver.h"
#include "tests/kit/spool/SpoolFile.h"
#include "tests/support/SystemCallsForTests.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kit::spool::Outcome;
using kit::spool::Spooled;

const char* const fakeDestination = "fake://test";

// What the forwarder does with one message sent, in turn; a send with no step left is taken.
enum class Step { Take, Refuse, LoseOnSend, LoseOnPoll };

// Shared by the test and the forwarder the saver owns: the steps to play, what happened.
struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Step> steps;          // guarded by mutex
    std::vector<std::string> events; // "send TEXT", "abandon"; guarded by mutex
    std::vector<Spooled> sent;       // guarded by mutex
    std::size_t taken = 0;           // guarded by mutex

    bool waitForTaken(std::size_t count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return taken >= count; });
    }
};

class ScriptedForwarder final : public kit::spool::IForwarder {
public:
    explicit ScriptedForwarder(std::shared_ptr<Script> script) : script(std::move(script)) {}

    [[nodiscard]] std::string destination() const override { return fakeDestination; }
    [[nodiscard]] kit::spool::Window window() const override { return {}; }
    [[nodiscard]] std::chrono::milliseconds waitLimit() const override { return 100ms; }

    std::size_t send(const Spooled* first, std::size_t count,
                     kit::spool::Deadline /*deadline*/) override
    {
        EXPECT_EQ(count, 1U);
        EXPECT_FALSE(answer) << "sent while a message was in flight";
        const std::scoped_lock lock(script->mutex);
        const Step step = script->steps.empty() ? Step::Take : script->steps.front();
        if (!script->steps.empty()) {
            script->steps.pop_front();
        }
        script->events.push_back("send " + first->text);
        script->sent.push_back(*first);
        if (step == Step::LoseOnSend) {
            throw std::runtime_error("lost on send");
        }
        answer = Outcome{first->seq,
                         step == Step::Refuse ? Outcome::Kind::Refused : Outcome::Kind::Taken,
                         step == Step::Refuse ? "no room for it" : ""};
        losing = step == Step::LoseOnPoll;
        return 1;
    }

    std::vector<Outcome> poll(kit::spool::Deadline /*deadline*/) override
    {
        if (losing) {
            throw std::runtime_error("lost on poll");
        }
        std::vector<Outcome> outcomes;
        if (answer) {
            outcomes.push_back(*answer);
            answer.reset();
            const std::scoped_lock lock(script->mutex);
            if (outcomes.back().kind == Outcome::Kind::Taken) {
                ++script->taken;
            }
            script->changed.notify_all();
        }
        return outcomes;
    }

    void abandon() noexcept override
    {
        answer.reset();
        losing = false;
        const std::scoped_lock lock(script->mutex);
        script->events.emplace_back("abandon");
    }

private:
    std::shared_ptr<Script> script;
    std::optional<Outcome> answer;
    bool losing = false;
};

std::int64_t numberIn(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::int64_t value = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* query = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr) == SQLITE_OK &&
            sqlite3_step(query) == SQLITE_ROW) {
            value = sqlite3_column_int64(query, 0);
        }
        sqlite3_finalize(query);
    }
    sqlite3_close(db);
    return value;
}

std::string textIn(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* query = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr) == SQLITE_OK &&
            sqlite3_step(query) == SQLITE_ROW && sqlite3_column_text(query, 0) != nullptr) {
            value = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
        }
        sqlite3_finalize(query);
    }
    sqlite3_close(db);
    return value;
}

struct SenderCase {
    std::string name;
    std::deque<Step> steps;
    std::vector<std::string> events; // for the messages a, b, c
    bool setAside;                   // a went to the refused table
};

void PrintTo(const SenderCase& test, std::ostream* os)
{
    *os << test.name;
}

class Sender : public testing::TestWithParam<SenderCase> {};

// Every message leaves the spool only on its outcome, oldest first; a lost connection counts
// nothing in flight and abandons it before the next send; a message refused three times in a
// row goes to the refused table with its identifier. Each message keeps its identifier and its
// first try's time on every send.
TEST_P(Sender, CountsOnlyWhatTheForwarderSaysWasTakenOldestFirst)
{
    const SenderCase& test = GetParam();
    const TempDir dir;
    const std::string spool = dir.file("spool.db");
    const auto script = std::make_shared<Script>();
    script->steps = test.steps;
    {
        kit::spool::SpoolingSaver saver({spool, kit::spool::defaultSpoolMax},
                                        std::make_unique<ScriptedForwarder>(script));
        for (const char* text : {"a", "b", "c"}) {
            try {
                saver.Save(text, ISaver::Middle);
            } catch (const std::runtime_error& error) {
                // the line about the sender's trouble: offered again, as the program does
                EXPECT_NE(std::string(error.what()).find("spooled: "), std::string::npos);
                saver.Save(text, ISaver::Middle);
            }
        }
        ASSERT_TRUE(script->waitForTaken(test.setAside ? 2 : 3));
    }
    const std::scoped_lock lock(script->mutex);
    EXPECT_EQ(script->events, test.events);
    EXPECT_EQ(numberIn(spool, "SELECT count(*) FROM waiting"), 0);
    EXPECT_EQ(numberIn(spool, "SELECT count(*) FROM refused"), test.setAside ? 1 : 0);

    // Each message as first sent, by its text: SQLite may give a seq freed by a removal again.
    std::map<std::string, Spooled> first;
    for (const Spooled& message : script->sent) {
        const auto [known, added] = first.emplace(message.text, message);
        if (!added) {
            EXPECT_EQ(message.id, known->second.id) << message.text;
            EXPECT_EQ(message.firstTry, known->second.firstTry) << message.text;
        }
    }
    ASSERT_EQ(first.size(), 3U);
    EXPECT_LT(first.begin()->second.id, std::next(first.begin())->second.id);
    EXPECT_LT(std::next(first.begin())->second.id, first.rbegin()->second.id);
    if (test.setAside) {
        EXPECT_EQ(textIn(spool, "SELECT message_id FROM refused"), first.begin()->second.id.text());
        EXPECT_EQ(textIn(spool, "SELECT reason FROM refused"), "no room for it");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Sender,
    testing::Values(SenderCase{"AllTaken", {}, {"send a", "send b", "send c"}, false},
                    SenderCase{"LostOnSend",
                               {Step::LoseOnSend},
                               {"send a", "abandon", "send a", "send b", "send c"},
                               false},
                    SenderCase{"LostOnPoll",
                               {Step::Take, Step::LoseOnPoll},
                               {"send a", "send b", "abandon", "send b", "send c"},
                               false},
                    SenderCase{"RefusedOnce",
                               {Step::Refuse},
                               {"send a", "abandon", "send a", "send b", "send c"},
                               false},
                    SenderCase{
                        "RefusedThrice",
                        {Step::Refuse, Step::Refuse, Step::Refuse},
                        {"send a", "abandon", "send a", "abandon", "send a", "send b", "send c"},
                        true}),
    [](const testing::TestParamInfo<SenderCase>& info) { return info.param.name; });

// A forwarder with a window: it takes whatever the sender offers, checks that the window is
// never overrun, and answers for everything in flight at each poll, as the script says.
struct WindowScript {
    std::mutex mutex;
    std::condition_variable changed;
    std::string refuse;                // the text it refuses
    std::string loseAt;                // a poll with this text in flight loses the connection
    std::vector<std::string> sent;     // guarded by mutex
    std::vector<std::string> taken;    // guarded by mutex
    std::size_t mostInFlight = 0;      // guarded by mutex
    std::size_t mostBytesInFlight = 0; // guarded by mutex
    bool overrun = false;              // guarded by mutex

    bool waitForTaken(std::size_t count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return taken.size() >= count; });
    }
};

class WindowedForwarder final : public kit::spool::IForwarder {
public:
    WindowedForwarder(std::shared_ptr<WindowScript> script, kit::spool::Window window)
        : script(std::move(script)), most(window)
    {
    }

    [[nodiscard]] std::string destination() const override { return fakeDestination; }
    [[nodiscard]] kit::spool::Window window() const override { return most; }
    [[nodiscard]] std::chrono::milliseconds waitLimit() const override { return 100ms; }

    std::size_t send(const Spooled* first, std::size_t count,
                     kit::spool::Deadline /*deadline*/) override
    {
        const std::scoped_lock lock(script->mutex);
        for (std::size_t index = 0; index < count; ++index) {
            flight.push_back(first[index]);
            bytes += first[index].text.size();
            script->sent.push_back(first[index].text);
        }
        // A single message may exceed the byte bound: it must still go.
        script->overrun = script->overrun || flight.size() > most.messages ||
                          (flight.size() > 1 && bytes > most.bytes);
        script->mostInFlight = std::max(script->mostInFlight, flight.size());
        script->mostBytesInFlight = std::max(script->mostBytesInFlight, bytes);
        return count;
    }

    std::vector<Outcome> poll(kit::spool::Deadline /*deadline*/) override
    {
        const std::scoped_lock lock(script->mutex);
        std::vector<Outcome> outcomes;
        for (const Spooled& message : flight) {
            if (message.text == script->loseAt) {
                script->loseAt.clear();
                throw std::runtime_error("lost on poll");
            }
        }
        for (const Spooled& message : flight) {
            const bool refused = message.text == script->refuse;
            outcomes.push_back(Outcome{message.seq,
                                       refused ? Outcome::Kind::Refused : Outcome::Kind::Taken,
                                       refused ? "no room for it" : ""});
            if (!refused) {
                script->taken.push_back(message.text);
            }
        }
        flight.clear();
        bytes = 0;
        script->changed.notify_all();
        return outcomes;
    }

    void abandon() noexcept override
    {
        flight.clear();
        bytes = 0;
    }

private:
    std::shared_ptr<WindowScript> script;
    kit::spool::Window most;
    std::vector<Spooled> flight;
    std::size_t bytes = 0;
};

struct WindowCase {
    std::string name;
    kit::spool::Window window;
    std::string refuse;
    std::string loseAt;
    std::size_t mostInFlight;      // at least this many were in flight at once
    std::vector<std::string> sent; // in the order sent, for the messages m01..m12
};

void PrintTo(const WindowCase& test, std::ostream* os)
{
    *os << test.name;
}

class SenderWindow : public testing::TestWithParam<WindowCase> {};

std::vector<std::string> backlogTexts(int from, int to)
{
    std::vector<std::string> texts;
    for (int number = from; number <= to; ++number) {
        texts.push_back((number < 10 ? "m0" : "m") + std::to_string(number));
    }
    return texts;
}

// A backlog goes out a window at a time, never more than it bounds, in order; what a lost
// connection had in flight goes again, oldest first; a message refused with later ones in
// flight is set aside at once, since they are with the destination already.
TEST_P(SenderWindow, KeepsTheBacklogsOrderWithinItsBounds)
{
    const WindowCase& test = GetParam();
    const TempDir dir;
    const std::string path = dir.file("spool.db");
    const std::vector<std::string> texts = backlogTexts(1, 12);
    {
        const kit::spool::SpoolLock lock(path);
        kit::spool::Spool spool(path, lock.path(), fakeDestination, kit::spool::Spool::Side::Saver);
        for (const std::string& text : texts) {
            spool.add(text, ISaver::Middle, std::chrono::system_clock::now());
        }
    }
    const auto script = std::make_shared<WindowScript>();
    script->refuse = test.refuse;
    script->loseAt = test.loseAt;
    std::vector<std::string> expected;
    std::copy_if(texts.begin(), texts.end(), std::back_inserter(expected),
                 [&](const std::string& text) { return text != test.refuse; });
    {
        kit::spool::SpoolingSaver saver({path, kit::spool::defaultSpoolMax},
                                        std::make_unique<WindowedForwarder>(script, test.window));
        ASSERT_TRUE(script->waitForTaken(expected.size()));
    }
    const std::scoped_lock lock(script->mutex);
    EXPECT_EQ(script->taken, expected);
    EXPECT_EQ(script->sent, test.sent);
    EXPECT_FALSE(script->overrun) << "most in flight " << script->mostInFlight << ", "
                                  << script->mostBytesInFlight << " bytes";
    EXPECT_GE(script->mostInFlight, test.mostInFlight);
    EXPECT_EQ(numberIn(path, "SELECT count(*) FROM waiting"), 0);
    EXPECT_EQ(numberIn(path, "SELECT count(*) FROM refused"), test.refuse.empty() ? 0 : 1);
}

std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& then)
{
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SenderWindow,
    testing::Values(WindowCase{"FourAtOnce", {4, 1000}, "", "", 4, backlogTexts(1, 12)},
                    // Three-byte texts, at most ten bytes: three at once.
                    WindowCase{"TenBytes", {100, 10}, "", "", 3, backlogTexts(1, 12)},
                    // A window smaller than one message still sends it, alone.
                    WindowCase{"OneByte", {100, 1}, "", "", 1, backlogTexts(1, 12)},
                    WindowCase{"LostWithM06InFlight",
                               {4, 1000},
                               "",
                               "m06",
                               4,
                               joined(backlogTexts(1, 8), backlogTexts(5, 12))},
                    WindowCase{
                        "M06RefusedWithM07InFlight", {4, 1000}, "m06", "", 4, backlogTexts(1, 12)}),
    [](const testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

// The layout of a spool before message identifiers, as the previous version made it.
const char* const versionOneSql =
    "CREATE TABLE destination (name TEXT NOT NULL);\n"
    "CREATE TABLE waiting (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    time_us INTEGER NOT NULL,\n"
    "    importance INTEGER NOT NULL,\n"
    "    message BLOB NOT NULL\n"
    ");\n"
    "CREATE TABLE totals (messages INTEGER NOT NULL, bytes INTEGER NOT NULL);\n"
    "INSERT INTO totals VALUES (0, 0);\n"
    "CREATE TRIGGER added AFTER INSERT ON waiting BEGIN\n"
    "    UPDATE totals SET messages = messages + 1,\n"
    "        bytes = bytes + length(NEW.message);\n"
    "END;\n"
    "CREATE TRIGGER taken AFTER DELETE ON waiting BEGIN\n"
    "    UPDATE totals SET messages = messages - 1,\n"
    "        bytes = bytes - length(OLD.message);\n"
    "END;\n"
    "CREATE TABLE refused (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    time TEXT NOT NULL,\n"
    "    importance TEXT NOT NULL,\n"
    "    message BLOB NOT NULL,\n"
    "    reason TEXT NOT NULL\n"
    ");\n"
    "INSERT INTO destination VALUES ('fake://test');\n"
    // seq 7 before 3 in the file: the identifiers follow the spool's order, not the rows'
    "INSERT INTO waiting VALUES (7, 2000000, 1, 'second');\n"
    "INSERT INTO waiting VALUES (3, 1000000, 2, 'first');\n"
    "INSERT INTO waiting VALUES (9, 3000000, 0, 'third');\n"
    "PRAGMA application_id = 1634758771;\n" // "apps"
    "PRAGMA user_version = 1";

void makeVersionOne(const std::string& path)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, versionOneSql, nullptr, nullptr, &error), SQLITE_OK)
        << (error != nullptr ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

std::vector<Spooled> openAndRead(const std::string& path, const std::string& destination)
{
    const kit::spool::SpoolLock lock(path);
    kit::spool::Spool spool(path, lock.path(), destination, kit::spool::Spool::Side::Saver);
    return spool.all();
}

// An older spool gets an identifier for each message that waits, in the spool's order, once:
// the next start reads the same ones, and the messages spooled after it sort later. Their
// origin is unknown (the run that spooled them is gone), and the ones spooled after it have
// this run's. A spool kept for another destination is refused before anything changes it.
TEST(SpoolMigration, GivesEachWaitingMessageAnIdentifierOnceInTheSpoolsOrder)
{
    const TempDir dir;
    const std::string path = dir.file("old.db");
    makeVersionOne(path);

    EXPECT_THROW(openAndRead(path, "fake://other"), std::runtime_error);
    EXPECT_EQ(numberIn(path, "PRAGMA user_version"), 1);

    const std::vector<Spooled> migrated = openAndRead(path, fakeDestination);
    EXPECT_EQ(numberIn(path, "PRAGMA user_version"), 3);
    ASSERT_EQ(migrated.size(), 3U);
    const std::vector<std::string> texts{"first", "second", "third"};
    for (std::size_t index = 0; index < migrated.size(); ++index) {
        EXPECT_EQ(migrated[index].text, texts[index]);
        EXPECT_EQ(migrated[index].firstTry.time_since_epoch(),
                  std::chrono::seconds(static_cast<long>(index) + 1));
        EXPECT_EQ(migrated[index].origin.processId, 0);
        EXPECT_EQ(migrated[index].origin.hostName, "");
    }
    EXPECT_LT(migrated[0].id, migrated[1].id);
    EXPECT_LT(migrated[1].id, migrated[2].id);

    const kit::spool::SpoolLock lock(path);
    kit::spool::Spool spool(path, lock.path(), fakeDestination, kit::spool::Spool::Side::Saver);
    const std::vector<Spooled> again = spool.all();
    ASSERT_EQ(again.size(), 3U);
    for (std::size_t index = 0; index < again.size(); ++index) {
        EXPECT_EQ(again[index].id, migrated[index].id) << again[index].text;
    }
    spool.add("fourth", ISaver::High, std::chrono::system_clock::now());
    spool.refuse(again[0], "not wanted");
    const std::vector<Spooled> after = spool.all();
    ASSERT_EQ(after.size(), 3U);
    EXPECT_LT(migrated[2].id, after[2].id);
    EXPECT_EQ(after[2].origin.processId, static_cast<long>(getpid()));
    EXPECT_FALSE(after[2].origin.hostName.empty());
    EXPECT_EQ(textIn(path, "SELECT message_id FROM refused"), migrated[0].id.text());
}

struct DamageCase {
    std::string name;
    std::string set; // the damage, as the SET clause of an UPDATE of the oldest row
    std::string why; // in the line, and in the refused table's reason
};

void PrintTo(const DamageCase& damage, std::ostream* out)
{
    *out << damage.name;
}

class DamagedRow : public testing::TestWithParam<DamageCase> {};

// A spool is a file, and a row in it can be damaged: one in front of the others is set aside
// in the refused table with its reason, each read after it still works (a statement left in
// the middle of its rows refused every later binding), and the rest come in their order, also
// with a window of one message.
TEST_P(DamagedRow, IsSetAsideWithItsReasonAndTheRestComeInOrder)
{
    const DamageCase& damage = GetParam();
    const TempDir dir;
    const std::string path = dir.file("damaged.db");
    const kit::spool::SpoolLock lock(path);
    kit::spool::Spool spool(path, lock.path(), fakeDestination, kit::spool::Spool::Side::Sender);
    const auto now = std::chrono::system_clock::now();
    for (const char* text : {"bad", "good 1", "good 2", "good 3"}) {
        spool.add(text, ISaver::High, now);
    }
    execIn(path, "UPDATE waiting SET " + damage.set + " WHERE CAST(message AS TEXT) = 'bad'");

    const std::vector<Spooled> first = spool.after(0, kit::spool::Window{});
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(first[0].text, "good 1");
    const std::optional<std::string> line = spool.takeSetAside();
    ASSERT_TRUE(line);
    EXPECT_NE(
        line->find("a row of the spool \"" + path + "\" cannot be read (row 1: " + damage.why),
        std::string::npos)
        << *line;
    EXPECT_NE(line->find("set aside in its table \"refused\""), std::string::npos) << *line;
    EXPECT_FALSE(spool.takeSetAside()) << "told once";

    std::vector<std::string> texts;
    for (const Spooled& entry : spool.after(first[0].seq, {10, 1000})) {
        texts.push_back(entry.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"good 2", "good 3"}));
    EXPECT_EQ(spool.all().size(), 3U);
    EXPECT_EQ(spool.count(), 3);
    EXPECT_EQ(textIn(path, "SELECT CAST(message AS TEXT) FROM refused"), "bad");
    EXPECT_NE(textIn(path, "SELECT reason FROM refused").find("cannot be read: " + damage.why),
              std::string::npos)
        << textIn(path, "SELECT reason FROM refused");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedRow,
    testing::Values(DamageCase{"NotAnIdentifier", "message_id = 'not-a-uuid'",
                               "its message_id \"not-a-uuid\" is not a message identifier"},
                    DamageCase{"NoIdentifier", "message_id = NULL",
                               "its message_id NULL is not a message identifier"},
                    DamageCase{"IdentifierWithEscapes", "message_id = 'x' || char(27) || '[31m\"'",
                               "its message_id \"x\\x1b[31m\\x22\" is not a message identifier"},
                    DamageCase{"TimeTooLate", "time_us = 9300000000000000",
                               "its time_us 9300000000000000 is outside the times the clock holds "
                               "(1677-09-21 to 2262-04-11 UTC)"},
                    DamageCase{
                        "TimeTooEarly", "time_us = -9223372036854775807",
                        "its time_us -9223372036854775807 is outside the times the clock holds"},
                    DamageCase{"TimeNoNumber", "time_us = 'soon'",
                               "its time_us \"soon\" is no whole number of microseconds"},
                    DamageCase{"ImportanceUnknown", "importance = 7",
                               "its importance 7 is none of 0 (Low), 1 (Middle) and 2 (High)"},
                    DamageCase{"PidNoNumber", "pid = 'x'", "its pid \"x\" is no process id"},
                    DamageCase{"PidNegative", "pid = -5", "its pid -5 is no process id"},
                    DamageCase{"HostWithNul", "host = CAST(X'610062' AS TEXT)",
                               "its host \"a\\x00b\" is no machine's name"}),
    [](const testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

// A time before 1970 is one the clock holds: it is read as it was written.
TEST(DamagedRow, ATimeBeforeTheEpochIsNoDamage)
{
    const TempDir dir;
    const std::string path = dir.file("early.db");
    const kit::spool::SpoolLock lock(path);
    kit::spool::Spool spool(path, lock.path(), fakeDestination, kit::spool::Spool::Side::Sender);
    const auto early = std::chrono::system_clock::time_point(-std::chrono::microseconds(1500));
    spool.add("early", ISaver::Low, early);
    const std::vector<Spooled> entries = spool.all();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].firstTry, early);
    EXPECT_FALSE(spool.takeSetAside());
}

struct SizeCase {
    std::string text;
    std::int64_t bytes; // 0: refused
};

TEST(SpoolSize, ReadsBytesWithAnOptionalUnitAndRefusesTheRest)
{
    const std::vector<SizeCase> cases = {{"1", 1},
                                         {"4096", 4096},
                                         {"64K", 65536},
                                         {"64k", 65536},
                                         {"512M", 512LL << 20},
                                         {"1G", 1LL << 30},
                                         {"0", 0},
                                         {"", 0},
                                         {"K", 0},
                                         {"1T", 0},
                                         {"1.5G", 0},
                                         {"-1", 0},
                                         {" 1", 0},
                                         {"1GB", 0},
                                         {"99999999999999999999", 0},
                                         {"9000000000G", 0}};
    for (const SizeCase& size : cases) {
        SCOPED_TRACE("spool_max=" + size.text);
        if (size.bytes == 0) {
            EXPECT_THROW(kit::spool::parseSpoolSize(size.text), std::runtime_error);
        } else {
            EXPECT_EQ(kit::spool::parseSpoolSize(size.text), size.bytes);
        }
    }
}

// The spool's keys are taken, whatever the saver; every other key is left to it.
TEST(SpoolSettings, TakesTheSpoolsKeysAndLeavesTheRest)
{
    kit::spool::SpoolSettings settings;
    EXPECT_FALSE(kit::spool::takeSpoolSetting(settings, {"ca", "x.pem"}));
    EXPECT_FALSE(kit::spool::takeSpoolSetting(settings, {"spoolx", "a.db"}));
    EXPECT_EQ(settings.file, "");
    EXPECT_EQ(settings.maxBytes, kit::spool::defaultSpoolMax);
    EXPECT_TRUE(kit::spool::takeSpoolSetting(settings, {"spool", "a b.db"}));
    EXPECT_TRUE(kit::spool::takeSpoolSetting(settings, {"spool_max", "64K"}));
    EXPECT_EQ(settings.file, "a b.db");
    EXPECT_EQ(settings.maxBytes, 65536);
    EXPECT_THROW(kit::spool::takeSpoolSetting(settings, {"spool_max", "0"}), std::runtime_error);
}

// A lock the kernel cannot give (out of lock records, or a file system without flock) is not
// a spool in use: the line names the reason, not another process.
TEST(SpoolLock, SaysWhyTheSpoolCannotBeLocked)
{
    const TempDir dir;
    const std::string path = dir.file("spool.db");
    const auto noLocks = kit::testing::replace(&kit::SystemCalls::flock, [](int, int) {
        errno = ENOLCK;
        return -1;
    });
    try {
        const kit::spool::SpoolLock lock(path);
        ADD_FAILURE() << "locked";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "cannot lock the spool \"" + path + "\": " + kit::errorText(ENOLCK));
    }
}

} // namespace
