#!/usr/bin/env python3
"""Measures what a kill -9 loses of what was typed, with a spool and a flapping server.

    python3 benchmarks/kill_loss.py BUILD_DIR [--kills N] [--rate PER_SECOND]

BUILD_DIR holds `app` and `savers/syslog/libsaver.so` (any build with the savers, such as
build-ci). Each round starts a private rsyslogd (imrelp on 127.0.0.1) that is stopped and
started again at random moments, runs `app 'relp://127.0.0.1:PORT?spool=FILE' Middle` with
messages typed through a pipe at a steady rate, and kills the program with SIGKILL at a
random moment. A run on the same spool with the server up then sends what was left, and a
message typed before the kill that never reached the server counts as lost at that kill.
Prints, per kill and at the end, how many typed messages were lost and how long before the
kill the oldest of them was typed. Needs rsyslogd; exits with 2 when a round cannot be made.
"""

import argparse
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


class Server:
    """A private rsyslogd on one RELP port that writes each message's text on a line."""

    def __init__(self, folder, port):
        self.folder = folder
        self.port = port
        self.config = os.path.join(folder, "rsyslog.conf")
        self.received = os.path.join(folder, "received.log")
        with open(self.config, "w", encoding="ascii") as config:
            config.write(
                f'global(workDirectory="{folder}")\n'
                'module(load="imrelp")\n'
                'template(name="text" type="string" string="%msg%\\n")\n'
                'ruleset(name="received") {\n'
                f'  action(type="omfile" file="{self.received}" template="text")\n'
                "}\n"
                f'input(type="imrelp" address="127.0.0.1" port="{port}" ruleset="received")\n'
            )
        self.proc = None

    def listening(self):
        with socket.socket() as probe:
            return probe.connect_ex(("127.0.0.1", self.port)) == 0

    def start(self):
        if self.proc:
            return
        self.proc = subprocess.Popen(
            ["rsyslogd", "-n", "-iNONE", "-f", self.config],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 5
        while not self.listening():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError(f"rsyslogd did not listen on {self.port}")
            time.sleep(0.01)

    def stop(self):
        if not self.proc:
            return
        self.proc.terminate()
        self.proc.wait(10)
        self.proc = None

    def texts(self):
        try:
            with open(self.received, encoding="utf-8", errors="replace") as received:
                return {line.strip() for line in received}
        except FileNotFoundError:
            return set()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_app(build, work, destination):
    return subprocess.Popen(
        [os.path.join(build, "app"), destination, "Middle"],
        cwd=work,
        stdin=subprocess.PIPE,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )


def one_kill(build, folder, round_number, rate, server, destination):
    """Types, flaps the server and kills; returns [(text, typed at)] typed before the kill."""
    work = os.path.join(folder, "work")
    app = start_app(build, work, destination)
    typed = []
    stop = threading.Event()

    def flap():
        while not stop.wait(random.uniform(0.3, 1.5)):
            if server.proc:
                server.stop()
            else:
                server.start()

    flapper = threading.Thread(target=flap)
    flapper.start()
    kill_at = time.monotonic() + random.uniform(2.0, 5.0)
    number = 0
    while time.monotonic() < kill_at:
        number += 1
        text = f"r{round_number}-m{number}"
        typed.append((text, time.monotonic()))
        app.stdin.write(f"{text}\n\n".encode())
        app.stdin.flush()
        time.sleep(1.0 / rate)
    killed_at = time.monotonic()
    app.send_signal(signal.SIGKILL)
    app.wait()
    stop.set()
    flapper.join()
    app.stdin.close()
    return typed, killed_at


def drain(build, folder, server, destination):
    server.start()
    app = start_app(build, os.path.join(folder, "work"), destination)
    app.communicate(b"!quit\n", timeout=120)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--kills", type=int, default=60)
    parser.add_argument("--rate", type=float, default=8.0)
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    saver = os.path.join(build, "savers", "syslog", "libsaver.so")
    if not shutil.which("rsyslogd") or not os.path.exists(saver):
        print("needs rsyslogd and " + saver, file=sys.stderr)
        return 2
    folder = tempfile.mkdtemp(prefix="app-kill-loss-")
    os.mkdir(os.path.join(folder, "work"))
    os.symlink(saver, os.path.join(folder, "work", "libsaver.so"))
    server = Server(folder, free_port())
    destination = f"relp://127.0.0.1:{server.port}?spool=spool.db"
    most_lost = 0
    oldest_lost = 0.0
    lost_total = typed_total = 0
    try:
        for round_number in range(1, options.kills + 1):
            server.start()
            typed, killed_at = one_kill(build, folder, round_number, options.rate, server,
                                        destination)
            drain(build, folder, server, destination)
            received = server.texts()
            lost = [(text, at) for text, at in typed if text not in received]
            oldest = killed_at - min(at for _, at in lost) if lost else 0.0
            typed_total += len(typed)
            lost_total += len(lost)
            most_lost = max(most_lost, len(lost))
            oldest_lost = max(oldest_lost, oldest)
            print(f"kill {round_number}: {len(typed)} typed, {len(lost)} lost, "
                  f"oldest lost typed {oldest:.2f} s before the kill", flush=True)
    except (RuntimeError, subprocess.TimeoutExpired) as error:
        print(f"round failed: {error}", file=sys.stderr)
        return 2
    finally:
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)
    print(f"{options.kills} kills, {typed_total} typed, {lost_total} lost; at one kill at most "
          f"{most_lost} lost; the oldest lost typed {oldest_lost:.2f} s before its kill")
    return 0


if __name__ == "__main__":
    sys.exit(main())
