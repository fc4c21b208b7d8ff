/*
 * Runs a command inside its own tmux server by building shell command strings, passing them to
 * popen and reading the results back as screen text or files. The constructor starts the session,
 * press sends keys, and the waiting methods capture the screen repeatedly until a test on its text
 * holds or time runs out. The folder is kept by reference, so it must outlive the pane.
 */
#include "tests/support/TmuxPane.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void check(const CommandOutput& result, const std::string& what)
{
    if (result.status != 0) {
        throw std::runtime_error("tmux " + what + " failed: " + result.text);
    }
}

} // namespace

Key typed(const std::string& text)
{
    return {Key::text, text};
}

Key key(const std::string& name)
{
    return {Key::name, name};
}

Key bytes(const std::string& hex)
{
    return {Key::hex, hex};
}

std::string quoted(const std::string& text)
{
    // A single quote cannot be escaped inside single quotes, so each one closes the word, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    std::string result = "'";
    for (const char c : text) {
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return result + "'";
}

std::vector<std::string> rowsOf(const std::string& screen)
{
    std::vector<std::string> rows;
    std::string row;
    for (const char c : screen) {
        if (c == '\n') {
            rows.push_back(row);
            row.clear();
        } else {
            row += c;
        }
    }
    if (!row.empty()) {
        rows.push_back(row);
    }
    while (!rows.empty() && rows.back().empty()) {
        rows.pop_back();
    }
    return rows;
}

std::string trimmed(std::string row)
{
    // For a blank or empty row the search gives npos, and npos + 1 wraps to 0, so the whole row is
    // erased.
    row.erase(row.find_last_not_of(' ') + 1);
    return row;
}

std::string lastRow(const std::string& screen)
{
    const std::vector<std::string> rows = rowsOf(screen);
    return rows.empty() ? std::string() : trimmed(rows.back());
}

CommandOutput runCommand(const std::string& command)
{
    CommandOutput result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run: " + command);
    }
    std::array<char, 4096> chunk{};
    std::size_t count = 0;
    while ((count = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
        result.text.append(chunk.data(), count);
    }
    const int status = pclose(pipe);
    // A shell ended by a signal has no exit code; -1 makes check reject it.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool TmuxPane::installed()
{
    return runCommand("command -v tmux").status == 0;
}

// Unsetting TMUX lets this work from inside another tmux session, and /dev/null keeps user
// settings out. The trap runs a no-op instead of ignoring the signal, because an ignored signal
// would stay ignored in the command.
TmuxPane::TmuxPane(const TempDir& dir, const std::string& command)
    : dir(dir), tmux("env -u TMUX tmux -S " + quoted(dir.file("tmux.socket")) + " -f /dev/null ")
{
    // Ctrl-C goes to the shell as well: it must outlive the command to show the status.
    const std::string script = "trap : INT; stty -a >before.txt; " + command +
                               "; echo \"exit status $?\"; stty -a >after.txt; exec sleep 600";
    // Quoting keeps the script one word, so its semicolons and $? are left to the pane's shell,
    // not popen's.
    check(runCommand(tmux + "new-session -d -s app -x " + std::to_string(columns) + " -y " +
                     std::to_string(rows) + " -c " + quoted(dir.path()) + " sh -c " +
                     quoted(script)),
          "new-session");
}

TmuxPane::~TmuxPane()
{
    try {
        runCommand(tmux + "kill-server");
    } catch (const std::exception&) {
        // Nothing to do: the server's socket goes with the test's folder.
    }
}

void TmuxPane::press(const std::vector<Key>& keys) const
{
    // Without this, cutting off the last separator would cut into the tmux prefix.
    if (keys.empty()) {
        return;
    }
    std::string command = tmux;
    for (const Key& k : keys) {
        // The quoted semicolon reaches tmux as its own command separator: typed("ab") and
        // key("Enter") give send-keys -t app -l 'ab' ';' send-keys -t app Enter.
        command += "send-keys -t app ";
        command += k.kind == Key::text ? "-l " : k.kind == Key::hex ? "-H " : "";
        command += (k.kind == Key::text ? quoted(k.value) : k.value) + " ';' ";
    }
    command.resize(command.size() - 5); // the last separator
    check(runCommand(command), "send-keys");
}

std::string TmuxPane::screen() const
{
    return capture("-S - ");
}

std::string TmuxPane::visible() const
{
    return capture("");
}

std::string TmuxPane::waitFor(const std::function<bool(const std::string&)>& done,
                              const std::string& what) const
{
    // The screen is tested before the clock, so done runs at least once.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::string shown = screen();
        if (done(shown)) {
            return shown;
        }
        if (Clock::now() > deadline) {
            std::string why = "timed out waiting for " + what;
            throw std::runtime_error(why.append("; the screen:\n").append(shown));
        }
        std::this_thread::sleep_for(20ms);
    }
}

std::string TmuxPane::waitForLine(const std::string& prompt, const std::string& line) const
{
    return waitFor(
        [&](const std::string& shown) { return lastRow(shown) == trimmed(prompt + line); },
        "\"" + prompt + line + "\" on the last row");
}

void TmuxPane::answer(const std::vector<Key>& keys, const std::string& nextPrompt,
                      std::size_t promptsBefore) const
{
    std::vector<Key> all = keys;
    all.push_back(key("Enter"));
    press(all);
    // The old prompt may read the same as the next one, so the count must also grow: with
    // promptsBefore 1, a second one has to appear.
    waitFor(
        [&](const std::string& shown) {
            return lastRow(shown) == trimmed(nextPrompt) &&
                   countOf(shown, nextPrompt) > promptsBefore;
        },
        "the prompt after the answer");
}

int TmuxPane::waitForEnd() const
{
    return exitStatus(waitFor([](const std::string& shown) { return exitStatus(shown) >= 0; },
                              "the end of the run"));
}

int TmuxPane::exitStatus(const std::string& shown)
{
    // Only the first match is examined, so the command's own output must not contain this text.
    const std::string head = "exit status ";
    const auto at = shown.find(head);
    if (at == std::string::npos) {
        return -1;
    }
    const auto digits = at + head.size();
    const auto end = shown.find_first_not_of("0123456789", digits);
    // A number needs a character after it, since digits at the very end may be incomplete.
    if (end == digits || end == std::string::npos) {
        return -1;
    }
    return std::stoi(shown.substr(digits, end - digits));
}

// Call this while the command runs; with no child to read, the result stays -1.
pid_t TmuxPane::commandPid() const
{
    const CommandOutput shell = runCommand(tmux + "display-message -p -t app '#{pane_pid}'");
    check(shell, "display-message");
    const std::string pid = std::to_string(std::stoi(shell.text));
    std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
    pid_t child = -1;
    children >> child;
    return child;
}

std::string TmuxPane::sttyBefore() const
{
    return readFile(dir.file("before.txt"));
}

std::string TmuxPane::sttyAfter() const
{
    // The exit status is shown before after.txt is written, hence the polling. Running out of time
    // does not throw here.
    const auto deadline = Clock::now() + timeout;
    while (readFile(dir.file("after.txt")).empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    return readFile(dir.file("after.txt"));
}

void TmuxPane::resize(int width, int height) const
{
    check(runCommand(tmux + "resize-window -t app -x " + std::to_string(width) + " -y " +
                     std::to_string(height)),
          "resize-window");
}

std::string TmuxPane::capture(const std::string& range) const
{
    // -N keeps trailing spaces, which trimmed removes for comparisons. A non-empty range must end
    // with a space.
    const CommandOutput captured = runCommand(tmux + "capture-pane -p -N " + range + "-t app");
    check(captured, "capture-pane");
    return captured.text;
}
