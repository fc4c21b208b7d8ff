/*
 * Runs a journald for tests on a private /run and reads its entries back as maps of field to
 * bytes. The constructor prepares the mounts and the configuration, start() launches the daemon
 * and polls until a journalctl sync succeeds, and stop() or kill() ends it and clears the handle,
 * so that start() may follow again. For reading, entries() runs journalctl through runTool() and
 * hands each JSON line to parseJournalJson(), which walks it with a Cursor.
 */
#include "tests/savers/journal/PrivateJournal.h"

#include "kit/ErrorText.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const journaldPath = "/lib/systemd/systemd-journald";
const char* const journalctlPath = "/usr/bin/journalctl";

// Returns the tool's standard output; how it ended, such as "exit 0", goes to status when the
// caller passes one. command must hold at least the program's path, as front() is taken unchecked.
std::string runTool(const std::vector<std::string>& command, std::string* status = nullptr)
{
    Process child(command.front(), {command.begin() + 1, command.end()}, "/");
    child.closeStdin();
    const std::string how = child.wait(30s);
    if (status != nullptr) {
        *status = how;
    }
    return child.out();
}

// A forward-only reader over one line. Every read goes through peek(), which throws at the end of
// the text, so a line cut short ends in an exception and not in a read past it.
class Cursor {
public:
    explicit Cursor(const std::string& text) : text(text) {}

    char peek() const
    {
        if (at >= text.size()) {
            throw std::runtime_error("journal JSON ends early: " + text.substr(0, 200));
        }
        return text[at];
    }
    char next()
    {
        const char c = peek();
        ++at;
        return c;
    }
    void expect(char wanted)
    {
        if (next() != wanted) {
            // next() has already moved on, so at - 1 is the zero-based place of the offending
            // character.
            throw std::runtime_error(std::string("journal JSON: expected '") + wanted + "' at " +
                                     std::to_string(at - 1));
        }
    }
    bool done() const { return at == text.size(); }

    std::string string()
    {
        expect('"');
        std::string out;
        for (;;) {
            const char c = next();
            if (c == '"') {
                return out;
            }
            // Bytes of multi-byte UTF-8 characters also pass here and are copied one by one,
            // unchanged.
            if (c != '\\') {
                out += c;
                continue;
            }
            const char escaped = next();
            switch (escaped) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u':
                out += codePoint();
                break;
            default:
                out += escaped; // \" \\ \/
            }
        }
    }

    // An array of byte values: a field that is not printable UTF-8.
    std::string bytes()
    {
        // Each decimal number becomes one byte: [195,169] gives the two bytes 0xC3 0xA9, with
        // value growing 1, 19, 195 for the first. An empty array gives an empty string.
        expect('[');
        std::string out;
        while (peek() != ']') {
            if (peek() == ',') {
                next();
                continue;
            }
            // A repeated field comes as an array of strings or of byte arrays; joining them would
            // pass several values off as one.
            if (peek() == '"' || peek() == '[') {
                throw std::runtime_error("journal JSON: a field with several values");
            }
            int value = 0;
            while (peek() >= '0' && peek() <= '9') {
                value = value * 10 + (next() - '0');
            }
            out += static_cast<char>(value);
        }
        next();
        return out;
    }

private:
    // journalctl escapes control characters alone with \u: all below 0x80.
    std::string codePoint()
    {
        // Four hex digits, the highest first: 001b runs 0, 0, 1, then 1 * 16 + 11 = 27, the escape
        // character.
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            const char digit = next();
            value = value * 16 + (std::isdigit(static_cast<unsigned char>(digit)) != 0
                                      ? digit - '0'
                                      : std::tolower(static_cast<unsigned char>(digit)) - 'a' + 10);
        }
        // From 0x80 on a character takes more than one byte in UTF-8, so the single char below
        // could not hold it.
        if (value >= 0x80) {
            throw std::runtime_error("journal JSON: \\u escape above ASCII");
        }
        std::string character;
        character += static_cast<char>(value);
        return character;
    }

    // A reference, not a copy: the string must outlive the cursor.
    const std::string& text;
    std::size_t at = 0;
};

} // namespace

// Takes the compact form alone: no spaces are skipped between tokens. "{}" gives an empty record.
JournalRecord parseJournalJson(const std::string& line)
{
    Cursor cursor(line);
    JournalRecord record;
    cursor.expect('{');
    while (cursor.peek() != '}') {
        const std::string key = cursor.string();
        cursor.expect(':');
        std::string value;
        if (cursor.peek() == '"') {
            value = cursor.string();
        } else if (cursor.peek() == '[') {
            value = cursor.bytes();
        } else {
            throw std::runtime_error("journal JSON: field " + key + " is neither text nor bytes");
        }
        record[key] = value;
        if (cursor.peek() == ',') {
            cursor.next();
        }
    }
    return record;
}

std::vector<std::string> messagesOf(const std::vector<JournalRecord>& records)
{
    std::vector<std::string> messages;
    for (const JournalRecord& record : records) {
        const auto found = record.find("MESSAGE");
        // The placeholder keeps one message for each record, so positions and counts still match.
        messages.push_back(found == record.end() ? "<no MESSAGE>" : found->second);
    }
    return messages;
}

// Changes nothing, so it can be asked before the constructor, whose move to a new namespace the
// destructor does not undo.
std::string PrivateJournal::unavailable()
{
    if (geteuid() != 0) {
        return "needs root for a private mount namespace and a journald of its own";
    }
    if (access(journaldPath, X_OK) != 0 || access(journalctlPath, X_OK) != 0) {
        return std::string("needs ") + journaldPath + " and " + journalctlPath +
               " (Debian: systemd)";
    }
    return "";
}

PrivateJournal::PrivateJournal()
{
    // Moves the calling thread; the processes it starts afterwards inherit the namespace, and so
    // see the same /run.
    if (unshare(CLONE_NEWNS) != 0) {
        throw std::runtime_error(std::string("cannot make a mount namespace: ") +
                                 kit::errorText(errno));
    }
    // Private propagation has to come before the bind: a new namespace starts with copies of the
    // host's mounts, and on a shared one the bind would spread back to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(run.path().c_str(), "/run", nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error(std::string("cannot bind a folder over /run: ") +
                                 kit::errorText(errno));
    }
    // Others reach the journal's socket as on a real system (a test runs the program as
    // another user); the journal's own modes decide the rest.
    fs::permissions(run.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    // Drop-ins in /run are read, so the host's /etc stays as it is.
    fs::create_directories("/run/systemd/journald.conf.d");
    // The temporary stream closes at the end of the statement, so the file is complete before
    // start(). Volatile storage puts the journal under /run/log/journal, where entries() reads; a
    // burst of 0 turns rate limiting off, so that no message of a fast test is dropped.
    std::ofstream("/run/systemd/journald.conf.d/test.conf")
        << "[Journal]\nStorage=volatile\nRateLimitBurst=0\nReadKMsg=no\n";
}

PrivateJournal::~PrivateJournal()
{
    if (journald != nullptr) {
        // A paused journald would leave SIGTERM pending and stop() would wait in vain. For a
        // running one SIGCONT changes nothing.
        resume();
        stop();
    }
    // Detaching works even while something still holds a file open below /run.
    umount2("/run", MNT_DETACH);
}

// The log's path is passed as the argument after the script, which sh makes $0, so it needs no
// quoting inside the script. The log is appended to, so a second start keeps the first one's
// output.
void PrivateJournal::start()
{
    // Its own log goes to a file: a pipe nobody reads would stop it once full. A session of
    // its own, and hang-ups ignored: a signal meant for the process group the tests share
    // must not end it. setsid execs in place, so the child's id stays journald's.
    journald = std::make_unique<Process>(
        "/bin/sh",
        std::vector<std::string>{"-c",
                                 "trap '' HUP; SYSTEMD_LOG_TARGET=console exec /usr/bin/setsid " +
                                     std::string(journaldPath) + " >>\"$0\" 2>&1",
                                 run.file("journald.out")},
        "/");
    const auto deadline = Process::Clock::now() + 10s;
    while (Process::Clock::now() < deadline) {
        std::string status;
        runTool({journalctlPath, "--sync"}, &status);
        if (status == "exit 0") {
            return;
        }
        std::this_thread::sleep_for(20ms); // between attempts; the deadline bounds the wait
    }
    // Does not throw: the caller goes on, and the handle stays set for the destructor to end the
    // process.
    ADD_FAILURE() << "journald did not answer a sync within 10 s: "
                  << readFile(run.file("journald.out"));
}

void PrivateJournal::stop()
{
    if (journald == nullptr) {
        return;
    }
    journald->signal(SIGTERM);
    // A wrong ending is recorded as a test failure, yet the handle is still cleared below.
    EXPECT_EQ(journald->wait(10s), "exit 0");
    journald.reset();
}

void PrivateJournal::kill()
{
    if (journald == nullptr) {
        return;
    }
    journald->signal(SIGKILL);
    EXPECT_EQ(journald->wait(10s), "signal 9");
    journald.reset();
}

// Needs a started journald: the handle is used without a check, here and in resume().
void PrivateJournal::pause() const
{
    journald->signal(SIGSTOP);
}

void PrivateJournal::resume() const
{
    journald->signal(SIGCONT);
}

std::vector<JournalRecord> PrivateJournal::entries(const std::string& identifier)
{
    // Makes journald write out what it has received, so that the read below finds it. In that read
    // --all matters too: without it journalctl prints long fields as null, which the parser
    // refuses.
    runTool({journalctlPath, "--sync"});
    std::string status;
    const std::string out = runTool({journalctlPath, "--directory=/run/log/journal", "-o", "json",
                                     "--all", "SYSLOG_IDENTIFIER=" + identifier},
                                    &status);
    std::vector<JournalRecord> records;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] == '{') { // not "-- No entries --"
            records.push_back(parseJournalJson(line));
        }
    }
    return records;
}

// Reads before it looks at the clock, so even a limit of zero gets one try. More than count
// entries also pass.
bool PrivateJournal::waitForEntries(const std::string& identifier, std::size_t count,
                                    std::chrono::milliseconds limit)
{
    const auto deadline = Process::Clock::now() + limit;
    for (;;) {
        if (entries(identifier).size() >= count) {
            return true;
        }
        if (Process::Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms); // between reads; the deadline bounds the wait
    }
}
