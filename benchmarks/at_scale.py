"""What pg_at_scale.py and nats_at_scale.py share: free loopback ports, a process's CPU, and
one run of many programs at once against a server, "paced" or "drain" (see pg_at_scale.py)."""
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import time
import uuid

MODES = ("paced", "drain")
RUN_BOUND_S = 600  # the longest a run's programs may take, stored and stopped


def run_script(main):
    """Runs a script's main so that a stop (timeout(1), a CI job's end) still stops the
    servers, in main's finally."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()


def command_line():
    """The build folder, the program in it, and the numbers of programs to run at once."""
    build = os.path.abspath(sys.argv[1])
    counts = [int(x) for x in sys.argv[2:]] or [1, 8, 64, 256]
    return build, build + "/app", counts


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_ticks(pid):
    """The process's CPU and its reaped children's, plus its live children's own."""
    total = 0
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    total += sum(int(x) for x in fields[11:15])
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parts = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(parts[1]) == pid:
            total += int(parts[11]) + int(parts[12])
    return total


def messages_each(mode):
    """How many messages each program hands the server in a run of that mode."""
    return 50 if mode == "paced" else 400


class Programs:
    """n programs in folders of their own below top, each with the plug-in as ./libsaver.so;
    for a drain run each with a spool already holding its backlog. The folders go with it."""

    def __init__(self, app, plugin, top, n, mode, uri):
        self.app = app
        self.mode = mode
        self.each = messages_each(mode)
        self.total = n * self.each
        self.folders = []
        for i in range(n):
            d = f"{top}/run{n}{mode}{i}"
            os.mkdir(d)
            os.symlink(plugin, d + "/libsaver.so")
            self.folders.append(d)
        self.arg = uri
        if mode == "drain":
            self.arg = uri + "&spool=spool.db"
            self._fill_spools()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        for d in self.folders:
            shutil.rmtree(d, ignore_errors=True)

    def _fill_spools(self):
        # A spool made by a run with nothing to send, then filled.
        for d in self.folders:
            subprocess.run([self.app, self.arg, "Middle"], cwd=d, input=b"", check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for d in self.folders:
            db = sqlite3.connect(d + "/spool.db")
            now = int(time.time() * 1e6)
            db.executemany(
                "INSERT INTO waiting (time_us, importance, message, message_id, pid, host) "
                "VALUES (?, 0, ?, ?, ?, 'bench')",
                [(now + k, f"backlog {k}".encode(), str(uuid.uuid4()), os.getpid())
                 for k in range(self.each)])
            db.commit()
            db.close()

    def run(self, stored):
        """Starts the programs and, paced, feeds each its messages at once; drain, waits until
        stored() (the server's count) reaches the total. Returns the seconds until all ended."""
        began = time.monotonic()
        procs = [subprocess.Popen([self.app, self.arg, "Middle"], cwd=d, stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                 for d in self.folders]
        if self.mode == "paced":
            for i, p in enumerate(procs):
                p.stdin.write("".join(f"p{i}-{k}\nLow\n" for k in range(self.each)).encode())
                p.stdin.close()
        else:
            deadline = time.monotonic() + RUN_BOUND_S
            while time.monotonic() < deadline:
                if stored() >= self.total:
                    break
                time.sleep(0.05)
            for p in procs:
                p.stdin.close()
        for p in procs:
            p.wait(timeout=RUN_BOUND_S)
        return time.monotonic() - began
