/*
 * Starts a program with posix_spawn, keeps the parent's ends of three pipes and drives them from
 * one poll loop. Writing input, waiting for text and waiting for the exit each hand pump a
 * condition and a deadline; pump feeds pendingInput to the child and appends what it prints to the
 * collected texts until the condition holds. Nothing is read between those calls, so new output
 * shows up only once one of them runs. A descriptor of -1 means closed, and reaped means the pid
 * must not be signalled or waited for again.
 */
#include "tests/support/Process.h"

#include "kit/SystemIo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

// 64 MiB for each stream, counted separately.
const std::size_t outputLimit = std::size_t{64} << 20;

std::runtime_error systemError(const std::string& what, int error)
{
    return std::runtime_error(what + ": " + kit::errorText(error));
}

// Marks the descriptor as closed, so a second call on it does nothing; error paths and the
// destructor rely on that.
void closeFd(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Owns the spawn attributes and file actions for the length of one posix_spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};

    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    SpawnSetup(SpawnSetup&&) = delete;
    SpawnSetup& operator=(SpawnSetup&&) = delete;
};

} // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::string& workDir)
{
    // A child that has closed its input must cost the test an EPIPE, not its life.
    ::signal(SIGPIPE, SIG_IGN);

    std::array<int, 2> in = {-1, -1};
    std::array<int, 2> out = {-1, -1};
    std::array<int, 2> err = {-1, -1};
    // The chain stops at the first failure and leaves the later arrays at -1, which closeFd skips.
    // Close-on-exec keeps the original ends out of the child: a stray copy of a write end there
    // would hold back the end of file.
    if (pipe2(in.data(), O_CLOEXEC) != 0 || pipe2(out.data(), O_CLOEXEC) != 0 ||
        pipe2(err.data(), O_CLOEXEC) != 0) {
        // Saved first, because close() may change errno.
        const int error = errno;
        for (std::array<int, 2>* pipeFds : {&in, &out, &err}) {
            closeFd((*pipeFds)[0]);
            closeFd((*pipeFds)[1]);
        }
        throw systemError("pipe2", error);
    }

    SpawnSetup setup;
    // A descriptor made by dup2 has no close-on-exec flag, so these three stay open in the new
    // program.
    posix_spawn_file_actions_adddup2(&setup.actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&setup.actions, workDir.c_str());
    // The child must see the stop signals as a shell would hand them over, whatever the
    // test runner ignores or blocks (SIGPIPE is ignored right here).
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) {
        sigaddset(&defaults, number);
    }
    sigset_t noneBlocked;
    sigemptyset(&noneBlocked);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setsigmask(&setup.attributes, &noneBlocked);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // argv points into these strings, so words must stay unchanged until posix_spawn returns.
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    const int error =
        posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    // Closed whether or not the spawn worked: while the parent held a write end of its own,
    // reading the output would never reach end of file.
    closeFd(in[0]);
    closeFd(out[1]);
    closeFd(err[1]);
    stdinFd = in[1];
    stdoutFd = out[0];
    stderrFd = err[0];
    // posix_spawn returns the error number instead of setting errno. No destructor runs for an
    // object whose constructor throws, so the remaining ends are closed here.
    if (error != 0) {
        reaped = true;
        closeFd(stdinFd);
        closeFd(stdoutFd);
        closeFd(stderrFd);
        throw systemError("cannot start " + program, error);
    }
    // Large input goes in as the child takes it, while its output keeps being read.
    fcntl(stdinFd, F_SETFL, fcntl(stdinFd, F_GETFL) | O_NONBLOCK);
}

Process::~Process()
{
    if (!reaped) {
        killAndReap();
    }
    closeFd(stdinFd);
    closeFd(stdoutFd);
    closeFd(stderrFd);
}

void Process::write(const std::string& input, std::chrono::milliseconds limit)
{
    // Input left over from a call that timed out goes first, so the bytes keep their order. Once
    // stdin is closed nothing can drain this, and a non-empty write ends in the failure below.
    pendingInput += input;
    if (!pump(Clock::now() + limit, [this] { return pendingInput.empty(); })) {
        ADD_FAILURE() << "the child did not take its input within " << limit.count() << " ms";
    }
}

void Process::closeStdin()
{
    // Input not yet taken is dropped.
    pendingInput.clear();
    closeFd(stdinFd);
}

void Process::signal(int number) const
{
    // After reaping, the system may give the same pid to another process.
    if (!reaped) {
        kill(pid, number);
    }
}

bool Process::waitForStdout(const std::string& text, std::chrono::milliseconds limit)
{
    // Searches all output since the start, so text that came before the call counts too.
    return pump(Clock::now() + limit, [&] { return stdoutText.find(text) != std::string::npos; });
}

bool Process::waitForStderr(const std::string& text, std::chrono::milliseconds limit,
                            std::size_t from)
{
    return pump(Clock::now() + limit, [&] {
        // An offset beyond the end is not an error: with from 120 and 100 bytes collected, the
        // condition stays false until the stream has grown.
        return from <= stderrText.size() && stderrText.find(text, from) != std::string::npos;
    });
}

std::string Process::wait(std::chrono::milliseconds limit)
{
    // One deadline covers both stages, draining the streams and then polling for the exit. Stdin
    // stays open meanwhile, so a child that reads to end of file needs closeStdin() first.
    const Clock::time_point deadline = Clock::now() + limit;
    pump(deadline, [this] { return stdoutFd < 0 && stderrFd < 0; });
    for (;;) {
        int status = 0;
        // Tried before the clock is looked at: if the child has ended but a process it started
        // still holds a pipe, pump uses up the whole limit and the exit status is reported all the
        // same.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            reaped = true;
            closeFd(stdinFd);
            if (overflowed) {
                ADD_FAILURE() << "the child wrote more than " << outputLimit
                              << " bytes to a stream";
            }
            if (WIFEXITED(status)) {
                return "exit " + std::to_string(WEXITSTATUS(status));
            }
            return "signal " + std::to_string(WTERMSIG(status));
        }
        if (Clock::now() >= deadline) {
            ADD_FAILURE() << "the child was still running after " << limit.count()
                          << " ms; killed it";
            killAndReap();
            // What it wrote before the kill helps to see where it stuck.
            pump(Clock::now(), [] { return false; });
            return "timeout";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool Process::pump(Clock::time_point deadline, const std::function<bool()>& done)
{
    std::array<char, std::size_t{64} * 1024> buffer{};
    for (;;) {
        // Checked before polling, so a condition that already holds returns at once, even past the
        // deadline.
        if (done()) {
            return true;
        }
        std::array<pollfd, 3> fds{};
        std::array<int*, 3> owners{};
        nfds_t count = 0;
        // A pipe with room is always writable; polling it with nothing to send would make the loop
        // spin.
        if (stdinFd >= 0 && !pendingInput.empty()) {
            owners[count] = &stdinFd;
            fds[count++] = {stdinFd, POLLOUT, 0};
        }
        for (int* fd : {&stdoutFd, &stderrFd}) {
            if (*fd >= 0) {
                // Slots shift with what is polled: with no input pending, stdout sits in slot 0.
                // The pointer leads back to the member, so closing through it sets that member to
                // -1.
                owners[count] = fd;
                fds[count++] = {*fd, POLLIN, 0};
            }
        }
        if (count == 0) {
            return false;
        }
        // Past the deadline, one last look at what is ready already.
        const Clock::time_point now = Clock::now();
        const bool late = now >= deadline;
        // Rounded up, since 0.4 ms cut down to 0 would make poll return at once, over and over,
        // until the deadline.
        const auto left =
            late ? 0 : std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        const int ready = poll(fds.data(), count, static_cast<int>(left));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw systemError("poll", errno);
        }
        // A late round that finds data reads it and loops again; an empty one ends the wait.
        if (ready == 0 && late) {
            return done();
        }
        for (nfds_t i = 0; i < count; ++i) {
            // Hang-ups and errors are reported here without being asked for; the read or write
            // below then meets them and closes the descriptor.
            if (fds[i].revents == 0) {
                continue;
            }
            int& fd = *owners[i];
            if (&fd == &stdinFd) {
                // May take only a part; the rest stays at the front for the next round.
                const ssize_t written = ::write(fd, pendingInput.data(), pendingInput.size());
                if (written > 0) {
                    pendingInput.erase(0, static_cast<std::size_t>(written));
                } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
                    pendingInput.clear(); // the child has closed its input
                    closeFd(fd);
                }
                continue;
            }
            const ssize_t got = read(fd, buffer.data(), buffer.size());
            if (got > 0) {
                // A child that floods its output is failing; keep the test's memory bounded.
                std::string& text = &fd == &stdoutFd ? stdoutText : stderrText;
                // With 10 bytes of room and 25 read, 10 are kept and overflowed is set. Reading
                // goes on, so the child does not block on a full pipe.
                const std::size_t room = text.size() < outputLimit ? outputLimit - text.size() : 0;
                const auto size = static_cast<std::size_t>(got);
                text.append(buffer.data(), std::min(size, room));
                overflowed = overflowed || size > room;
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                closeFd(fd);
            }
        }
    }
}

void Process::killAndReap()
{
    // SIGKILL cannot be caught or ignored, so the wait after it has no deadline.
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
}
