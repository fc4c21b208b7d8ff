#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// A child process with its standard input, output and error on pipes. Output is collected
// whenever the test waits for something, so the child never blocks on a full pipe. Every
// wait has a deadline: a child that hangs or spins fails the test instead of hanging it.
// The destructor kills and reaps a child that is still running.
class Process {
public:
    using Clock = std::chrono::steady_clock;

    // Starts program with args (not counting argv[0]) in workDir, with the default handling
    // and an empty mask for every signal. Throws std::runtime_error when it cannot be started.
    Process(const std::string& program, const std::vector<std::string>& args,
            const std::string& workDir);
    ~Process();

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    Process(Process&&) = delete;
    Process& operator=(Process&&) = delete;

    static constexpr std::chrono::milliseconds writeLimit{10000};

    // Returns once all of input is in the pipe, or the child has closed its end; records a
    // test failure if that takes longer than limit.
    void write(const std::string& input, std::chrono::milliseconds limit = writeLimit);
    void closeStdin();
    void signal(int number) const;

    // True once stdout (stderr), from offset from on, contains text; false if the limit
    // passes or the child closes the stream first.
    bool waitForStdout(const std::string& text, std::chrono::milliseconds limit);
    bool waitForStderr(const std::string& text, std::chrono::milliseconds limit,
                       std::size_t from = 0);

    // Waits for the child to end and says how: "exit <code>" or "signal <number>". Past the
    // limit it records a test failure, kills the child and returns "timeout".
    std::string wait(std::chrono::milliseconds limit);

    [[nodiscard]] pid_t id() const { return pid; }
    [[nodiscard]] const std::string& out() const { return stdoutText; }
    [[nodiscard]] const std::string& err() const { return stderrText; }

private:
    // Moves data through the pipes until done() holds, the deadline passes, or there is
    // nothing left to move; returns done().
    bool pump(Clock::time_point deadline, const std::function<bool()>& done);
    void killAndReap();

    pid_t pid = -1;
    bool reaped = false;
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    std::string pendingInput;
    std::string stdoutText;
    std::string stderrText;
    bool overflowed = false;
};

// The time passed since start, in whole milliseconds.
inline std::chrono::milliseconds since(Process::Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Process::Clock::now() - start);
}
