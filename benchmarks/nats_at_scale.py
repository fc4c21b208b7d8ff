#!/usr/bin/env python3
"""Messages a second into one replicated NATS JetStream stream (three nodes, replicas=3) from
many programs at once, and the servers' CPU per thousand messages, as pg_at_scale.py measures
PostgreSQL. Starts its own cluster on free loopback ports and stops it by pid.

    python3 benchmarks/nats_at_scale.py BUILD_DIR [PROGRAMS ...]
"""
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.request

from at_scale import MODES, Programs, command_line, cpu_ticks, free_port, run_script


def jsz(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/jsz?streams=1", timeout=5) as r:
        return json.load(r)


def stream_messages(http_ports, name):
    best = 0
    for port in http_ports:
        try:
            for account in jsz(port).get("account_details", []):
                for stream in account.get("stream_detail", []):
                    if stream["name"] == name:
                        best = max(best, stream["state"]["messages"])
        except OSError:
            pass
    return best


def main():
    build, app, counts = command_line()
    plugin = build + "/savers/nats/libsaver.so"
    top = tempfile.mkdtemp(prefix="natsscale.")
    client = [free_port() for _ in range(3)]
    route = [free_port() for _ in range(3)]
    http = [free_port() for _ in range(3)]
    procs_servers = []
    try:
        for i in range(3):
            routes = ", ".join(f"nats-route://127.0.0.1:{p}" for p in route)
            with open(f"{top}/n{i}.conf", "w") as f:
                f.write(f'server_name: n{i}\nlisten: 127.0.0.1:{client[i]}\n'
                        f'http: 127.0.0.1:{http[i]}\njetstream {{ store_dir: "{top}/s{i}" }}\n'
                        f'cluster {{ name: c1\n listen: 127.0.0.1:{route[i]}\n routes: [ {routes} ] }}\n')
            procs_servers.append(subprocess.Popen(["nats-server", "-c", f"{top}/n{i}.conf", "-l",
                                                   f"{top}/n{i}.log"]))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                if all(urllib.request.urlopen(f"http://127.0.0.1:{p}/healthz", timeout=2).status == 200
                       for p in http):
                    break
            except OSError:
                pass
            time.sleep(0.1)
        servers = ",".join(f"127.0.0.1:{p}" for p in client)
        print("| programs | run | messages | seconds | messages/s | nats-server CPU ms/1000 (three together) |")
        print("|---|---|---|---|---|---|")
        tick_ms = 1000.0 / os.sysconf("SC_CLK_TCK")
        for n in counts:
            for mode in MODES:
                name = f"B{n}{mode.upper()}"
                uri = f"nats://{servers}/ev.{name}?stream={name}&replicas=3"
                with Programs(app, plugin, top, n, mode, uri) as programs:
                    before = sum(cpu_ticks(p.pid) for p in procs_servers)
                    elapsed = programs.run(lambda: stream_messages(http, name))
                    after = sum(cpu_ticks(p.pid) for p in procs_servers)
                    stored = stream_messages(http, name)
                    print(f"| {n} | {mode} | {stored}/{programs.total} | {elapsed:.2f} | "
                          f"{stored / elapsed:.0f} | "
                          f"{(after - before) * tick_ms * 1000.0 / max(stored, 1):.0f} |", flush=True)
    finally:
        for p in procs_servers:
            p.terminate()
        for p in procs_servers:
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    run_script(main)
