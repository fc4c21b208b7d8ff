#!/usr/bin/env python3
"""Peak memory of the real program saving one long line with the default saver.

    python3 benchmarks/long_line.py BUILD_DIR [--megabytes N] [--folder DIR]

Runs BUILD_DIR/app with BUILD_DIR/libsaver.so (the file saver) in a fresh folder under DIR
(default: the working directory), writes one line of N megabytes (default 300) to its standard
input through a pipe, then an empty importance line and the quit word, and reads the peak
resident memory of the process from the kernel once it has ended (wait4's ru_maxrss, what
`/usr/bin/time -v` shows as "Maximum resident set size"). Two texts: plain ASCII, and the same
with a tab every 64 bytes, which the saver writes as "\\x09" (the escaped line is 5% longer
than the message). It checks that the log holds the whole line. Each figure is printed beside
its target, peak <= 4 times the line; the exit status is 0 when both are met, 1 when one is
missed and 2 when a measurement could not be made.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading

TARGET = 4.0
CHUNK = 1 << 20


class MeasurementError(Exception):
    pass


def plain_chunk():
    alphabet = b"The quick brown fox jumps over the lazy dog 0123456789. "
    return (alphabet * (CHUNK // len(alphabet) + 1))[:CHUNK]


def tabbed_chunk():
    chunk = bytearray(plain_chunk())
    for at in range(63, len(chunk), 64):
        chunk[at] = 0x09
    return bytes(chunk)


def feed(pipe, chunk, size):
    """Writes size bytes of the repeated chunk as one line, then the rest of the dialogue."""
    try:
        left = size
        while left > 0:
            part = chunk[: min(left, len(chunk))]
            pipe.write(part)
            left -= len(part)
        pipe.write(b"\n\n!quit\n")
    except BrokenPipeError:
        pass
    finally:
        try:
            pipe.close()
        except BrokenPipeError:
            pass


def run(build, folder, chunk, size):
    """Runs the program once; returns (peak resident bytes, log size, standard error)."""
    work = tempfile.mkdtemp(prefix="long-line.", dir=folder)
    try:
        os.symlink(os.path.join(build, "libsaver.so"), os.path.join(work, "libsaver.so"))
        with open(os.path.join(work, "stderr"), "w+b") as err:
            proc = subprocess.Popen(
                [os.path.join(build, "app"), "app.log", "Middle"],
                cwd=work,
                stdin=subprocess.PIPE,
                stdout=subprocess.DEVNULL,
                stderr=err,
            )
            writer = threading.Thread(target=feed, args=(proc.stdin, chunk, size))
            writer.start()
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
            writer.join()
            err.seek(0)
            errors = err.read().decode(errors="replace")
        if proc.returncode != 0:
            raise MeasurementError(
                "the program ended with status %d: %s" % (proc.returncode, errors[:300])
            )
        log = os.path.join(work, "app.log")
        with open(log, "rb") as written:
            written.seek(-1, os.SEEK_END)
            last = written.read(1)
        return usage.ru_maxrss * 1024, os.path.getsize(log), last
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", help="a build folder that holds app and libsaver.so")
    parser.add_argument("--megabytes", type=int, default=300)
    parser.add_argument("--folder", default=".", help="where the log is written")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    size = args.megabytes * 1000 * 1000
    stamp_and_importance = len("2026-12-23 12:00:00.000 Middle ")

    try:
        base, _, _ = run(build, args.folder, plain_chunk(), 1)
        print(
            "one 1-byte line: peak %.1f MB, the floor of this measure (the forked Python's"
            " pages count until the exec)" % (base / 1e6)
        )
        missed = False
        for name, chunk, escaped in (
            ("plain ASCII", plain_chunk(), size),
            ("a tab every 64 bytes", tabbed_chunk(), size + 3 * (size // 64)),
        ):
            peak, logged, last = run(build, args.folder, chunk, size)
            expected = stamp_and_importance + escaped + 1
            if logged != expected or last != b"\n":
                raise MeasurementError(
                    "%s: the log holds %d bytes, not the whole line of %d"
                    % (name, logged, expected)
                )
            ratio = peak / size
            met = ratio <= TARGET
            missed = missed or not met
            print(
                "%d MB line, %s: peak %.0f MB = %.2f times the line (target <= %.1f): %s"
                % (args.megabytes, name, peak / 1e6, ratio, TARGET, "met" if met else "MISSED")
            )
    except (MeasurementError, OSError) as e:
        print("long_line.py: %s" % e, file=sys.stderr)
        return 2
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
