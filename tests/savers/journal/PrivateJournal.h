#pragma once

#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One journal entry as journalctl prints it in JSON: each field's exact bytes.
using JournalRecord = std::map<std::string, std::string>;

// A systemd-journald of the test's own. The test process moves into a mount namespace of its
// own and binds a fresh folder over /run, so that the host's journal is untouched and this
// journal is the one the program, the saver and journalctl see, at the journal's fixed paths.
class PrivateJournal {
public:
    // Why this cannot run here ("" when it can): it needs root, a mount namespace and
    // systemd-journald.
    static std::string unavailable();

    // Enters the namespace; the journal is not started yet, so its socket is not there.
    PrivateJournal();
    ~PrivateJournal();
    PrivateJournal(const PrivateJournal&) = delete;
    PrivateJournal& operator=(const PrivateJournal&) = delete;
    PrivateJournal(PrivateJournal&&) = delete;
    PrivateJournal& operator=(PrivateJournal&&) = delete;

    // Starts journald and returns once it answers a sync. Records a test failure if it
    // does not within 10 s.
    void start();
    // SIGTERM, and waits for it to end; its sockets stay behind, as after a real stop.
    void stop();
    // SIGKILL, and waits for it to end: what it had not read from its sockets dies with it.
    void kill();
    void pause() const;  // SIGSTOP: it reads nothing until resume()
    void resume() const; // SIGCONT

    // The entries whose SYSLOG_IDENTIFIER is identifier, in the journal's order, read with
    // journalctl --directory -o json --all after a sync.
    static std::vector<JournalRecord> entries(const std::string& identifier);
    // True once there are count such entries; false after limit.
    static bool waitForEntries(const std::string& identifier, std::size_t count,
                               std::chrono::milliseconds limit);

    // The folder bound over /run.
    const std::string& runFolder() const { return run.path(); }

private:
    TempDir run;
    std::unique_ptr<Process> journald;
};

// The MESSAGE fields of records, in order.
std::vector<std::string> messagesOf(const std::vector<JournalRecord>& records);

// Parses one line of journalctl's JSON output: a flat object whose values are strings, or
// arrays of byte values where the text is not printable UTF-8. Throws std::runtime_error on
// anything else (a field given twice is an array of values, and no entry of ours has one).
JournalRecord parseJournalJson(const std::string& line);
