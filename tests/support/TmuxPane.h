#pragma once

#include "tests/support/TestSupport.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// A key for send-keys: typed literally, as a tmux key name, or as raw bytes in hex.
struct Key {
    enum Kind { text, name, hex } kind;
    std::string value;
};
Key typed(const std::string& text);
Key key(const std::string& name);
Key bytes(const std::string& hex);

// Text as one word for sh.
std::string quoted(const std::string& text);
// The screen's rows, without the empty ones at the bottom.
std::vector<std::string> rowsOf(const std::string& screen);
// A redraw may leave blanks where longer text was: they do not count.
std::string trimmed(std::string row);
std::string lastRow(const std::string& screen);

struct CommandOutput {
    int status = -1;
    std::string text; // standard output and standard error together
};
// Runs command with sh and waits for its end.
CommandOutput runCommand(const std::string& command);

// A command in a tmux pane of a server that belongs to this object alone; the server goes
// with the object, so a failing test leaves nothing running. The pane's shell records
// `stty -a` in before.txt and after.txt around the command, shows "exit status N", then
// keeps the pane open. Every wait polls the screen against a deadline.
class TmuxPane {
public:
    static constexpr int columns = 120;
    static constexpr int rows = 40;
    // Generous: the machines running this are shared and often busy.
    static constexpr std::chrono::seconds timeout{20};

    static bool installed();

    // Runs command (sh syntax) in dir. Throws std::runtime_error when tmux does not start.
    TmuxPane(const TempDir& dir, const std::string& command);
    ~TmuxPane();

    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;
    TmuxPane(TmuxPane&&) = delete;
    TmuxPane& operator=(TmuxPane&&) = delete;

    // Sends the keys, all in one tmux call so that they arrive together.
    void press(const std::vector<Key>& keys) const;
    // The rows shown and those scrolled off above them.
    [[nodiscard]] std::string screen() const;
    // Only the rows shown: tmux keeps a copy of a screen cleared from its top in the history.
    [[nodiscard]] std::string visible() const;
    // Polls the screen until done holds; throws with the last screen when it never does.
    std::string waitFor(const std::function<bool(const std::string&)>& done,
                        const std::string& what) const;
    // Waits until the last row holds the prompt and exactly the given text after it.
    std::string waitForLine(const std::string& prompt, const std::string& line = "") const;
    // Types the keys and Enter, then waits for one more nextPrompt on the last row.
    void answer(const std::vector<Key>& keys, const std::string& nextPrompt,
                std::size_t promptsBefore) const;
    // Waits for the command's end; returns its exit status.
    int waitForEnd() const;
    static int exitStatus(const std::string& shown);
    // The command's process: the only child of the pane's shell.
    [[nodiscard]] pid_t commandPid() const;
    [[nodiscard]] std::string sttyBefore() const;
    // Waits for the shell to record it.
    [[nodiscard]] std::string sttyAfter() const;
    void resize(int width, int height) const;

private:
    [[nodiscard]] std::string capture(const std::string& range) const;

    const TempDir& dir;
    std::string tmux;
};
