#!/usr/bin/env python3
"""Measures the built program as a whole, through its pipes and /proc.

    python3 benchmarks/measure.py BUILD_DIR

BUILD_DIR is a build configured with -DAPP_BUILD_BENCHMARKS=ON: it holds `app`, the
default saver `libsaver.so`, and `benchmarks/take_all/libsaver.so`, a saver that takes every
message at once and appends "<CLOCK_MONOTONIC ns>\\t<text>" per delivery to the file named as
the log file. Every figure is printed beside its target; the exit status is 0 when all are
met, 1 when one is missed and 2 when a measurement could not be made.
"""

import argparse
import os
import platform
import select
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MESSAGE_PROMPT = b'Enter message (Enter "!quit" for quit)> '
IMPORTANCE_PROMPT = b"Enter importance (default: Middle)> "
POLLS_PER_SECOND = 10.0


class MeasurementError(Exception):
    pass


class App:
    """One run of the program with its three standard streams on pipes."""

    def __init__(self, app, folder, log_file, stderr=subprocess.DEVNULL):
        self.started_ns = time.monotonic_ns()
        self.proc = subprocess.Popen(
            [app, log_file, "Middle"],
            cwd=folder,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=stderr,
        )
        self.out = self.proc.stdout.fileno()
        self.received = bytearray()

    @property
    def pid(self):
        return self.proc.pid

    def read_until(self, done, timeout):
        """Reads standard output until done(received) holds; returns the time it did."""
        deadline = time.monotonic() + timeout
        while not done(self.received):
            left = deadline - time.monotonic()
            if left <= 0:
                raise MeasurementError(
                    "no expected output within %.1f s (%d bytes so far)"
                    % (timeout, len(self.received))
                )
            ready, _, _ = select.select([self.out], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.out, 1 << 20)
            if not chunk:
                raise MeasurementError(
                    "the program ended early, exit status %s" % self.proc.wait()
                )
            self.received += chunk
        return time.monotonic_ns()

    def wait_for_first_prompt(self, timeout=10.0):
        return self.read_until(lambda got: got.endswith(MESSAGE_PROMPT), timeout)

    def quit(self, timeout):
        """Sends the quit word, closes the input and waits for a clean exit."""
        try:
            rest, _ = self.proc.communicate(b"!quit\n", timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise MeasurementError("the program did not end within %.0f s" % timeout)
        self.received += rest
        if self.proc.returncode != 0:
            raise MeasurementError("exit status %d" % self.proc.returncode)

    def kill(self):
        # Only this run's own process; with a long queue a clean stop would take hours.
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass


def cpu_ns_exact(pid):
    """CPU time of every thread of the process, in ns, from the scheduler's own account."""
    total = 0
    task_dir = "/proc/%d/task" % pid
    for tid in os.listdir(task_dir):
        try:
            with open("%s/%s/schedstat" % (task_dir, tid)) as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that has just ended
    return total


def cpu_ns_stat(pid):
    """utime + stime of the process from /proc/<pid>/stat, in ns (clock-tick resolution)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # fields 14 and 15 of stat(5)
    return ticks * 1_000_000_000 // os.sysconf("SC_CLK_TCK")


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise MeasurementError("no VmRSS for %d" % pid)


def read_deliveries(path):
    deliveries = []
    with open(path, "rb") as f:
        for line in f:
            stamp, _, text = line.rstrip(b"\n").partition(b"\t")
            deliveries.append((int(stamp), text))
    return deliveries


def spawn_to_exit_ns(program, folder):
    """/bin/true started as App starts the program, to the end of its output (its exit)."""
    started = time.monotonic_ns()
    proc = subprocess.Popen([program], cwd=folder, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    proc.stdout.read()
    ended = time.monotonic_ns()
    proc.wait()
    proc.stdin.close()
    proc.stdout.close()
    return ended - started


def measure_startup(build, workdir, runs):
    """Spawn to the first prompt on the pipe, default saver, beside its floor: /bin/true
    spawned the same way in turns with it, so that both meet the same load."""
    app = os.path.join(build, "app")
    times = []
    floor = []
    for i in range(runs):
        run = App(app, build, os.path.join(workdir, "startup-%d.log" % i))
        try:
            times.append((run.wait_for_first_prompt() - run.started_ns) / 1e6)
            run.quit(timeout=10)
        finally:
            run.kill()
        floor.append(spawn_to_exit_ns("/bin/true", build) / 1e6)
    return statistics.median(times), min(times), max(times), statistics.median(floor)


def measure_idle(build, workdir, seconds):
    """CPU the program uses while it waits at the prompt."""
    run = App(os.path.join(build, "app"), take_all_folder(build),
              os.path.join(workdir, "idle.record"))
    try:
        run.wait_for_first_prompt()
        exact0, stat0, t0 = cpu_ns_exact(run.pid), cpu_ns_stat(run.pid), time.monotonic_ns()
        time.sleep(seconds)
        exact1, stat1, t1 = cpu_ns_exact(run.pid), cpu_ns_stat(run.pid), time.monotonic_ns()
        run.quit(timeout=10)
    finally:
        run.kill()
    elapsed = (t1 - t0) / 1e9
    return (exact1 - exact0) / 1e6 / elapsed, (stat1 - stat0) / 1e6 / elapsed


def measure_drain(build, workdir, count):
    """Deliveries per second while a backlog drains after the quit word."""
    record = os.path.join(workdir, "drain.record")
    run = App(os.path.join(build, "app"), take_all_folder(build), record)
    texts = [b"drain-%05d" % i for i in range(count)]
    try:
        run.wait_for_first_prompt()
        run.proc.stdin.write(b"".join(t + b"\n\n" for t in texts))
        run.quit(timeout=count / POLLS_PER_SECOND * 3 + 10)
    finally:
        run.kill()
    deliveries = read_deliveries(record)
    if [text for _, text in deliveries] != texts:
        raise MeasurementError("drain: %d of %d delivered, or out of order"
                               % (len(deliveries), count))
    span = (deliveries[-1][0] - deliveries[0][0]) / 1e9
    rate = (count - 1) / span
    return rate / POLLS_PER_SECOND, span * 1000 / (count - 1)


def measure_bulk(build, workdir, count):
    """Piped messages: the time until all are accepted, and the memory they hold pending."""
    importances = [b"Low", b"Middle", b"High", b""]
    lines = []
    for i in range(count):
        head = b"bulk-%06d " % i
        lines.append(head + b"x" * (100 - len(head)) + b"\n" + importances[i % 4] + b"\n")
    data = b"".join(lines)
    expected = len(MESSAGE_PROMPT) + count * (len(IMPORTANCE_PROMPT) + len(MESSAGE_PROMPT))

    run = App(os.path.join(build, "app"), take_all_folder(build),
              os.path.join(workdir, "bulk.record"))
    failure = []

    def feed():
        try:
            run.proc.stdin.write(data)
            run.proc.stdin.flush()  # left open: the program waits at the prompt afterwards
        except OSError as e:
            failure.append(e)

    try:
        run.wait_for_first_prompt()
        rss0 = rss_bytes(run.pid)
        writer = threading.Thread(target=feed)
        t0 = time.monotonic_ns()
        writer.start()
        # The last prompt is flushed only once the program has used up its input and waits.
        t1 = run.read_until(lambda got: len(got) >= expected, timeout=60)
        writer.join()
        rss1 = rss_bytes(run.pid)
        if failure or len(run.received) != expected or not run.received.endswith(MESSAGE_PROMPT):
            raise MeasurementError("bulk: unexpected output (%d of %d bytes) %s"
                                   % (len(run.received), expected, failure))
    finally:
        run.kill()
    return (t1 - t0) / 1e9, (rss1 - rss0) / count


def take_all_folder(build):
    return os.path.join(build, "benchmarks", "take_all")


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%d CPUs (nproc), %s, Linux %s" % (len(os.sched_getaffinity(0)), model,
                                             platform.release())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", help="build folder configured with APP_BUILD_BENCHMARKS=ON")
    parser.add_argument("--startup-runs", type=int, default=21)
    parser.add_argument("--idle-seconds", type=float, default=5.0)
    parser.add_argument("--drain-messages", type=int, default=50)
    parser.add_argument("--bulk-messages", type=int, default=100_000)
    parser.add_argument("--bulk-runs", type=int, default=3)
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    for needed in ("app", "libsaver.so", os.path.join("benchmarks", "take_all", "libsaver.so")):
        if not os.path.exists(os.path.join(build, needed)):
            print("missing %s in %s: build with -DAPP_BUILD_BENCHMARKS=ON" % (needed, build),
                  file=sys.stderr)
            return 2

    print("machine: " + machine())
    rows = []

    def row(name, value, target, met, note=""):
        rows.append(met)
        print("%-34s %-22s %-16s %s%s" % (name, value, target, "met" if met else "MISSED",
                                          "  " + note if note else ""))
        sys.stdout.flush()

    try:
        with tempfile.TemporaryDirectory(prefix="app-measure-") as workdir:
            print("%-34s %-22s %-16s %s" % ("figure", "measured", "target", ""))
            median, fastest, slowest, floor = measure_startup(build, workdir, args.startup_runs)
            row("start-up to first prompt", "%.2f ms" % median, "<= 20 ms", median <= 20,
                "median of %d, %.2f..%.2f ms; %.1fx /bin/true spawned the same way (%.2f ms)"
                % (args.startup_runs, fastest, slowest, median / floor, floor))

            exact, ticks = measure_idle(build, workdir, args.idle_seconds)
            row("idle CPU at the prompt", "%.3f ms/s" % exact, "<= 1 ms/s", exact <= 1,
                "over %.0f s; utime+stime says %.1f ms/s (%d ms ticks)"
                % (args.idle_seconds, ticks, 1000 // os.sysconf("SC_CLK_TCK")))

            fraction, period = measure_drain(build, workdir, args.drain_messages)
            row("drain rate", "%.4f of 10/s" % fraction, ">= 0.99", fraction >= 0.99,
                "%d messages, %.2f ms per delivery" % (args.drain_messages, period))

            bulk = [measure_bulk(build, workdir, args.bulk_messages)
                    for _ in range(args.bulk_runs)]
            accept = statistics.median(b[0] for b in bulk)
            per_message = statistics.median(b[1] for b in bulk)
            row("accept %d piped messages" % args.bulk_messages, "%.3f s" % accept, "< 1 s",
                accept < 1, "message and importance line each; median of %d, %s s"
                % (args.bulk_runs, ", ".join("%.3f" % b[0] for b in bulk)))
            row("RSS per pending 100-byte message", "%.0f bytes" % per_message, "<= 250 bytes",
                per_message <= 250, "%d pending; median of %d, %s"
                % (args.bulk_messages, args.bulk_runs,
                   ", ".join("%.0f" % b[1] for b in bulk)))
    except (MeasurementError, OSError) as e:
        print("measurement failed: %s" % e, file=sys.stderr)
        return 2
    return 0 if all(rows) else 1


if __name__ == "__main__":
    sys.exit(main())
