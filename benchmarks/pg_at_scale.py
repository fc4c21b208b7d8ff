#!/usr/bin/env python3
"""Messages a second into one PostgreSQL table from many programs at once, through PgBouncer
(transaction mode) in front of a primary with a synchronous hot standby, and the servers' CPU
per thousand messages. Starts its own servers on free loopback ports (as the postgres user when
run as root) and stops them by pid.

    python3 benchmarks/pg_at_scale.py BUILD_DIR [PROGRAMS ...]

Two runs for each number of programs: "paced", each program fed its messages on standard input
at once (the program hands one to the saver per 100 ms tick, so ten a second at most each); and
"drain", each program started with a spool already holding a backlog, which its sender carries
as fast as the server takes it.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time

from at_scale import MODES, Programs, command_line, cpu_ticks, free_port, run_script

B = "/usr/lib/postgresql/15/bin"
ROOT = os.geteuid() == 0


def as_pg(*words, **kw):
    command = (["runuser", "-u", "postgres", "--"] if ROOT else []) + list(words)
    return subprocess.run(command, check=True, capture_output=True, text=True, **kw)


def give(path):
    if ROOT:
        shutil.chown(path, "postgres", "postgres")


def psql(port, sql, db="postgres"):
    return subprocess.run([B + "/psql", "-h", "127.0.0.1", "-p", str(port), "-U", "postgres",
                           "-d", db, "-XAtq", "-c", sql], check=True, capture_output=True,
                          text=True).stdout.strip()


def conf(data, port, sock, max_connections):
    with open(data + "/postgresql.conf", "a") as f:
        f.write(f"listen_addresses = '127.0.0.1'\nport = {port}\n"
                f"unix_socket_directories = '{sock}'\nmax_connections = {max_connections}\n")


def main():
    build, app, counts = command_line()
    plugin = build + "/savers/postgresql/libsaver.so"
    top = tempfile.mkdtemp(prefix="pgscale.")
    os.chmod(top, 0o755)
    pids = []
    try:
        primary, standby, bouncer = free_port(), free_port(), free_port()
        for name in ("p", "s", "sockp", "socks", "b"):
            os.mkdir(f"{top}/{name}")
            give(f"{top}/{name}")
        as_pg(B + "/initdb", "-D", top + "/p/data", "-U", "postgres", "--auth=trust", "-E",
              "UTF8", "--locale=C", "--data-checksums")
        conf(top + "/p/data", primary, top + "/sockp", 20)
        as_pg(B + "/pg_ctl", "-D", top + "/p/data", "-l", top + "/p/log", "-w", "start")
        pids.append(int(open(top + "/p/data/postmaster.pid").readline()))
        psql(primary, "CREATE DATABASE logs")
        psql(primary, "ALTER SYSTEM SET synchronous_standby_names = '*'")
        psql(primary, "SELECT pg_reload_conf()")
        as_pg(B + "/pg_basebackup", "-D", top + "/s/data", "-h", "127.0.0.1", "-p",
              str(primary), "-U", "postgres", "-R", "-X", "stream", "-c", "fast")
        conf(top + "/s/data", standby, top + "/socks", 20)
        as_pg(B + "/pg_ctl", "-D", top + "/s/data", "-l", top + "/s/log", "-w", "start")
        pids.append(int(open(top + "/s/data/postmaster.pid").readline()))
        for _ in range(500):
            if psql(primary, "SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync'") == "1":
                break
            time.sleep(0.02)
        with open(top + "/b/users.txt", "w") as f:
            f.write('"postgres" ""\n')
        with open(top + "/b/pgbouncer.ini", "w") as f:
            f.write(f"[databases]\nlogs = host=127.0.0.1 port={primary} dbname=logs\n"
                    f"[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = {bouncer}\n"
                    f"unix_socket_dir =\nauth_type = trust\nauth_file = {top}/b/users.txt\n"
                    "pool_mode = transaction\ndefault_pool_size = 15\nmax_client_conn = 1000\n"
                    f"logfile = {top}/b/log\npidfile = {top}/b/pid\n")
        for name in ("users.txt", "pgbouncer.ini"):
            give(f"{top}/b/{name}")
        as_pg("/usr/sbin/pgbouncer", "-d", "-q", top + "/b/pgbouncer.ini")
        for _ in range(500):
            if os.path.exists(top + "/b/pid"):
                break
            time.sleep(0.02)
        time.sleep(0.2)
        pids.append(int(open(top + "/b/pid").read()))
        uri = f"postgresql://127.0.0.1:{bouncer}/logs?user=postgres"
        psql(primary, "CREATE TABLE IF NOT EXISTS app_messages (id uuid PRIMARY KEY, first_try "
             "timestamptz NOT NULL, importance text NOT NULL CHECK (importance IN ('Low', "
             "'Middle', 'High')), message bytea NOT NULL, message_text text, host text NOT "
             "NULL, pid integer NOT NULL)", "logs")
        print("| programs | run | messages | seconds | messages/s | primary CPU ms/1000 | "
              "standby CPU ms/1000 | PgBouncer CPU ms/1000 |")
        print("|---|---|---|---|---|---|---|---|")
        tick_ms = 1000.0 / os.sysconf("SC_CLK_TCK")
        for n in counts:
            for mode in MODES:
                psql(primary, "TRUNCATE app_messages", "logs")
                with Programs(app, plugin, top, n, mode, uri) as programs:
                    before = [cpu_ticks(p) for p in pids]
                    elapsed = programs.run(
                        lambda: int(psql(primary, "SELECT count(*) FROM app_messages", "logs")))
                    after = [cpu_ticks(p) for p in pids]
                    stored = int(psql(primary, "SELECT count(*) FROM app_messages", "logs"))
                    per = [(a - b) * tick_ms * 1000.0 / max(stored, 1) for a, b in zip(after, before)]
                    print(f"| {n} | {mode} | {stored}/{programs.total} | {elapsed:.2f} | "
                          f"{stored / elapsed:.0f} | {per[0]:.0f} | {per[1]:.0f} | {per[2]:.0f} |",
                          flush=True)
    finally:
        for data in ("s", "p"):
            subprocess.run((["runuser", "-u", "postgres", "--"] if ROOT else []) +
                           [B + "/pg_ctl", "-D", f"{top}/{data}/data", "-w", "-m", "fast", "stop"],
                           capture_output=True)
        try:
            os.kill(int(open(top + "/b/pid").read()), signal.SIGTERM)
        except (OSError, ValueError):
            pass
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    run_script(main)
