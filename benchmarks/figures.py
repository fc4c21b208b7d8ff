#!/usr/bin/env python3
"""The figure tables of the benchmarks page and the saver pages, from one report of figures.sh.

    benchmarks/figures.py write REPORT [--note TEXT]   rewrite every marked table from REPORT
    benchmarks/figures.py check                        each marked table has the shape written
    benchmarks/figures.py self-test                    the check fails each edit that breaks one

A table lives between `<!-- figures: NAME -->` and `<!-- /figures -->` (Markdown shows
neither); what is between them is this script's, and a hand edit is overwritten by the next
run. Above each table is one line that names the run: its date, commit, machine and load.
The check needs no report: it compares each region's header and row labels with what this
script writes, so that a table edited by hand out of shape fails the docs' tests.
"""

import argparse
import pathlib
import re
import statistics
import sys
import textwrap

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGES = ["benchmarks/README.md"] + sorted(
    str(p.relative_to(ROOT)) for p in (ROOT / "doc").glob("*-saver.md"))
START = re.compile(r"^<!-- figures: ([a-z-]+) -->$")
END = "<!-- /figures -->"
STATED = re.compile(
    r"^One run of `benchmarks/figures\.sh --write` on \d{4}-\d{2}-\d{2} \(commit (?:[0-9a-f]+|unknown)\): "
    r"\d+ CPUs, .+, Linux \S+, .+; load average \S+ before, \S+ after\b.*$")
NONE = "—"
WIDTH = 96  # the pages' prose wraps here


# --- reading the report -------------------------------------------------------------------

def sections(text):
    """Each tool's output by its title (`## NAME`), and the report's head."""
    parts = re.split(r"^## (.+)$", text, flags=re.M)
    found = {"head": parts[0]}
    for title, body in zip(parts[1::2], parts[2::2]):
        found[title.strip()] = body
    return found


def number(text):
    return float(text.replace(",", ""))


def seconds_of(value, unit):
    scale = {"ns": 1e-9, "us": 1e-6, "µs": 1e-6, "ms": 1e-3, "s": 1.0}
    return number(value) * scale[unit]


class Report:
    def __init__(self, text):
        text = re.sub(r"\x1b\[[0-9;]*m", "", text)  # a tool's colours, had it thought it on a terminal
        self.parts = sections(text)
        head = self.parts["head"]

        def field(name):
            match = re.search(rf"^{name}: (.*)$", head, re.M)
            return match.group(1).strip() if match else "unknown"

        self.date = field("date").split()[0]
        self.commit = field("commit")
        cpus = field("cpus")
        self.cpus, _, self.model = cpus.partition(", ")
        kernel = field("kernel")
        self.kernel = kernel.split(";")[0]
        compiler = re.search(r"compiler: .*?(\d+\.\d+\.\d+)\s*$", kernel)
        self.compiler = f"GCC {compiler.group(1)}" if compiler else "unknown compiler"
        self.load_before = field(r"load average \(1, 5, 15 min\)").split()[0]
        end = re.search(r"^load average at the end: (\S+)", text, re.M)
        self.load_after = end.group(1) if end else "unknown"
        loads = [number(x) for x in re.findall(r"^load average[^:]*: (\d+\.\d+)", text, re.M)]
        self.load_range = (min(loads), max(loads)) if loads else None
        self.note = ""

    def tool(self, name):
        """A tool's output, or None when it was skipped or did not run."""
        body = self.parts.get(name)
        if body is None or re.search(r"^skipped:", body, re.M):
            return None
        return body

    def stated(self):
        load = ""
        if self.load_range:
            load = f" (between {self.load_range[0]:.1f} and {self.load_range[1]:.1f} during it)"
        note = f" {self.note}" if self.note else ""
        return (f"One run of `benchmarks/figures.sh --write` on {self.date} (commit {self.commit}): "
                f"{self.cpus} CPUs, {self.model}, Linux {self.kernel}, {self.compiler}, Release "
                f"with hardening; load average {self.load_before} before, {self.load_after} "
                f"after{load}.{note}")


# --- formatting ---------------------------------------------------------------------------

def t(value):
    """A time in seconds, in the unit that keeps it short."""
    if value is None:
        return NONE
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if value >= scale or unit == "ns":
            shown = value / scale
            digits = 0 if shown >= 100 else 1 if shown >= 10 else 2
            return f"{shown:.{digits}f} {unit}"
    return NONE


def spread(triple):
    """min / median / max."""
    if triple is None:
        return NONE
    return " / ".join(t(x) for x in triple)


def ratio(value):
    return NONE if value is None else f"{value:.2f}×"


def div(a, b):
    return None if a is None or b is None or b == 0 else a / b


def median_of(triple):
    return None if triple is None else triple[1]


# --- each tool's figures ------------------------------------------------------------------

def save_bench(report):
    """{name: (min, median, max)} in seconds, from Google Benchmark's aggregates."""
    body = report.tool("save_bench")
    found = {}
    if body is None:
        return found
    stats = {}
    for name, stat, value, unit in re.findall(
            r"^(\S+?)/iterations:\S*?real_time_(min|median|max)\s+([\d.]+) (ns|us|ms)", body, re.M):
        stats.setdefault(name, {})[stat] = seconds_of(value, unit)
    for name, got in stats.items():
        if len(got) == 3:
            found[name] = (got["min"], got["median"], got["max"])
    return found


def measure(report):
    body = report.tool("measure.py") or ""
    found = {}
    m = re.search(r"^start-up to first prompt\s+([\d.]+) ms\s.*?((?i:met|missed))\s+median of \d+, "
                  r"([\d.]+)\.\.([\d.]+) ms; ([\d.]+)x /bin/true .*?\(([\d.]+) ms\)", body, re.M)
    if m:
        found["startup"] = ((number(m[3]) / 1e3, number(m[1]) / 1e3, number(m[4]) / 1e3),
                            number(m[6]) / 1e3, m[2])
    m = re.search(r"^idle CPU at the prompt\s+([\d.]+) ms/s\s.*?((?i:met|missed))", body, re.M)
    if m:
        found["idle"] = (number(m[1]), m[2])
    m = re.search(r"^drain rate\s+([\d.]+) of 10/s\s.*?((?i:met|missed))\s+(\d+) messages, ([\d.]+) ms",
                  body, re.M)
    if m:
        found["drain"] = (number(m[1]), m[2], int(m[3]), number(m[4]) / 1e3)
    m = re.search(r"^accept (\d+) piped messages\s+([\d.]+) s\s.*?((?i:met|missed)).*?median of \d+, "
                  r"([\d., ]+) s", body, re.M)
    if m:
        values = [number(x) for x in m[4].split(",")]
        found["accept"] = ((min(values), number(m[2]), max(values)), m[3])
    m = re.search(r"^RSS per pending 100-byte message\s+(\d+) bytes\s.*?((?i:met|missed)).*?median of "
                  r"\d+, ([\d, ]+)", body, re.M)
    if m:
        values = [number(x) for x in m[3].split(",")]
        found["rss"] = ((min(values), number(m[1]), max(values)), m[2])
    return found


def delivery(report):
    body = report.tool("delivery_bench") or ""
    found = {}
    pattern = (r"^(.+?)\s+all\s+\d+: p50\s+([\d.]+) p99\.9\s+([\d.]+) \(([\d.]+)x\) \| met\s+(\d+): "
               r"p50\s+([\d.]+) p99\.9\s+([\d.]+) \(([\d.]+)x\) \| hand-over p50\s+([\d.]+) "
               r"\(([\d.]+)x\) p99\.9\s+([\d.]+) \(([\d.]+)x\)")
    for m in re.finditer(pattern, body, re.M):
        label = m[1].strip()
        key = "queue" if label.startswith("save queue") else \
            "mutex" if label.startswith("plain") else "polling"
        found[key] = {
            "all p99.9": number(m[3]) / 1e6, "met": int(m[5]),
            "met p50": number(m[6]) / 1e6, "met p99.9": number(m[7]) / 1e6,
            "met p99.9 ratio": number(m[8]), "hand p50": number(m[9]) / 1e6,
            "hand p50 ratio": number(m[10]), "hand p99.9": number(m[11]) / 1e6,
            "hand p99.9 ratio": number(m[12])}
    m = re.search(r"^drain, syncing file saver: (\d+) deliveries in ([\d.]+) s, [\d.]+/s, ([\d.]+) of",
                  body, re.M)
    if m:
        found["drain"] = (int(m[1]), number(m[2]), number(m[3]))
    return found


def line_bench(report):
    body = report.tool("line_bench") or ""
    found = {}
    for key, label in (("save", r"file saver's Save:"), ("floor", r"write \+ fdatasync by hand:")):
        m = re.search(label + r"\s+median ([\d.]+) ms \(min ([\d.]+), max ([\d.]+)\)", body)
        if m:
            found[key] = (number(m[2]) / 1e3, number(m[1]) / 1e3, number(m[3]) / 1e3)
    m = re.search(r"Save / floor: ([\d.]+) of the medians.*?((?i:met|missed))", body)
    if m:
        found["ratio"] = (number(m[1]), m[2])
    for key, label in (("plain", "plain ASCII "), ("utf8", "UTF-8 words among ASCII"),
                       ("tabs", "plain ASCII, a tab every 64 bytes")):
        m = re.search(r"^\s+" + re.escape(label) + r"\s+([\d.]+) ns a byte", body, re.M)
        if m:
            found[key] = number(m[1])
    body = report.tool("long_line.py") or ""
    m = re.search(r"one 1-byte line: peak ([\d.]+) MB", body)
    if m:
        found["peak floor"] = number(m[1])
    for key, label in (("peak plain", "plain ASCII"), ("peak tabs", "a tab every 64 bytes")):
        m = re.search(r"300 MB line, " + label + r": peak ([\d.]+) MB = ([\d.]+) times the line"
                      r".*?((?i:met|missed))", body)
        if m:
            found[key] = (number(m[1]), number(m[2]), m[3])
    return found


def sqlite(report):
    """{"save": (min, median, p90, max), "floor": the same or None} in seconds."""
    body = report.tool("sqlite_cost") or ""
    spread = r"min ([\d.]+) us, median ([\d.]+) us, 90th percentile ([\d.]+) us, max ([\d.]+) us"
    found = {}
    for key, label in (("save", r"(?:Save:|saves:)"), ("floor", r"the same INSERT and write-back:")):
        m = re.search(label + r"\s+" + spread, body)
        if m:
            found[key] = tuple(number(m[i]) / 1e6 for i in (1, 2, 3, 4))
    return found


def syslog(report):
    body = report.tool("syslog_cost") or ""
    found = {}
    for label, med, p99, top in re.findall(
            r"^(\S+(?:, new (?:connection|handshake))?)\s+median\s+([\d.]+) us\s+p99\s+([\d.]+) us"
            r"\s+max\s+([\d.]+) us", body, re.M):
        found[label] = (number(med) / 1e6, number(p99) / 1e6, number(top) / 1e6)
    for transport, size, *values in re.findall(
            r"^(\w+)\s+(\d+) B\s+Save\s+([\d.]+) /\s+([\d.]+) /\s+([\d.]+) us\s+floor\s+([\d.]+) /"
            r"\s+([\d.]+) /\s+([\d.]+) us", body, re.M):
        v = [number(x) / 1e6 for x in values]
        found[(transport, int(size))] = ((v[0], v[1], v[2]), (v[3], v[4], v[5]))
    return found


def spool(report):
    body = report.tool("spool_cost") or ""
    found = {}
    triple = r"([\d.]+) (us|ms) \(([\d.]+)–([\d.]+)\)"

    def seconds(m, at):
        unit = m[at + 1]
        return tuple(seconds_of(m[i], unit) for i in (at + 2, at, at + 3))

    for key, label in (("sqlite", r"SQLite saver"), ("spooled", r"spooled, server down"),
                       ("logger", r"logger --tcp --octet-count"), ("tcp", r"spool, tcp://"),
                       ("relp", r"spool, relp://")):
        m = re.search(r"^\s+" + label + r"\s+" + triple, body, re.M)
        if m:
            found[key] = seconds(m, 1)
    m = re.search(r"^a backlog of (\d+) messages", body, re.M)
    found["backlog"] = int(m[1]) if m else None
    for m in re.finditer(r"^\s+(\d+) over (tcp|tls): spool " + triple + r", floor acknowledged "
                         + triple + r", floor's last line " + triple, body, re.M):
        found[(int(m[1]), m[2])] = (seconds(m, 3), seconds(m, 7), seconds(m, 11))
    m = re.search(r"^\s+empty spool\s+(\d+) kB", body, re.M)
    if m:
        found["empty kB"] = int(m[1])
        rows = re.findall(r"^\s+(\d+) waiting\s+(\d+) kB \(\+(\d+) kB\)", body, re.M)
        found["waiting kB"] = [(int(a), int(b), int(c)) for a, b, c in rows]
    return found


def postgresql(report):
    body = report.tool("postgresql_cost") or ""
    found = {}
    for m in re.finditer(r"^(\d+)-byte message.*?\n\s+saver Save\s+min\s+([\d.]+)\s+median\s+([\d.]+)"
                         r"\s+p90\s+[\d.]+\s+p99\s+[\d.]+\s+max\s+([\d.]+) us\n\s+INSERT by hand\s+"
                         r"min\s+([\d.]+)\s+median\s+([\d.]+)\s+p90\s+[\d.]+\s+p99\s+[\d.]+\s+max\s+"
                         r"([\d.]+) us", body, re.M):
        v = [number(m[i]) / 1e6 for i in range(2, 8)]
        found[int(m[1])] = ((v[0], v[1], v[2]), (v[3], v[4], v[5]))
    for key, label in (("plain", "without TLS"), ("tls", "TLS verify-full")):
        m = re.search(r"^\s+" + label + r"\s+([\d.]+) us", body, re.M)
        if m:
            found[key] = number(m[1]) / 1e6
    return found


def nats(report):
    body = report.tool("nats_cost") or ""
    found = {}
    for m in re.finditer(r"^replicas=(\d+): Save median (\d+) us(?: \((\d+)-(\d+)\))?, js_PublishMsg "
                         r"by hand (\d+) us(?: \((\d+)-(\d+)\))?", body, re.M):
        def triple(lo, med, hi):
            if lo is None:
                return (None, number(med) / 1e6, None)
            return (number(lo) / 1e6, number(med) / 1e6, number(hi) / 1e6)
        found[int(m[1])] = (triple(m[3], m[2], m[4]), triple(m[6], m[5], m[7]))
    return found


def journal(report):
    body = report.tool("journal_cost") or ""
    found = {}
    for block in re.split(r"^(?=(?:handed over|written), )", body, flags=re.M):
        m = re.match(r"(handed over|written), (\d+)-byte message", block)
        if not m:
            continue
        rows = re.findall(r"^\s+(.+?)\s+median\s+([\d.]+) us\s+p99\s+([\d.]+) us"
                          r"(?:\s+min\s+([\d.]+) us\s+max\s+([\d.]+) us)?", block, re.M)
        if len(rows) == 2:
            def triple(row):
                if not row[3]:
                    return (None, number(row[1]) / 1e6, None)
                return (number(row[3]) / 1e6, number(row[1]) / 1e6, number(row[4]) / 1e6)
            found[(m[1] == "written", int(m[2]))] = (triple(rows[1]), triple(rows[0]))
    return found


# --- the tables ---------------------------------------------------------------------------
# Each returns (header, rows); a row's first cell is a fixed label, which the check compares.

def spread_or_median(triple):
    if triple is None:
        return NONE
    if triple[0] is None:
        return t(triple[1])
    return spread(triple)


def pair_row(label, peer, mine, floor):
    """A row of a contender beside its floor: the ratio of the medians and both spreads."""
    return [label, peer, ratio(div(median_of(mine), median_of(floor))), spread_or_median(mine),
            spread_or_median(floor)]


PAIR_HEADER = ["figure", "floor or peer", "ratio of the medians", "min / median / max",
               "its floor or peer"]


def table_program(report):
    bench = save_bench(report)
    got = measure(report)
    rows = []
    for label, name in (("`save`, 100 B, short queue (≤ 1 µs)", "100B/queue_to_100"),
                        ("`save`, 100 B, burst", "100B/queue_to_10000"),
                        ("`save`, 1 MiB, short queue", "1MiB/queue_to_1"),
                        ("`save`, 1 MiB, burst", "1MiB/queue_to_32")):
        rows.append(pair_row(label, "the push into a `std::list` under a `std::mutex`",
                             bench.get("save/" + name), bench.get("list/" + name)))
    rows.append(pair_row("`save`, 100 B, short queue", "an empty call",
                         bench.get("save/100B/queue_to_100"), bench.get("call/empty")))
    meets = delivery(report)
    queue, mutex = meets.get("queue"), meets.get("mutex")
    rows.append(["a `save` that meets a delivery (1 ms each), p99.9 (≤ 1.2×)",
                 "a plain `std::mutex` held across the same deliveries",
                 ratio(queue["met p99.9 ratio"]) if queue else NONE,
                 t(queue["met p99.9"]) if queue else NONE, t(mutex["met p99.9"]) if mutex else NONE])
    rows.append(["its hand-over after the `Save`, median",
                 "a plain `std::mutex` held across the same deliveries",
                 ratio(queue["hand p50 ratio"]) if queue else NONE,
                 t(queue["hand p50"]) if queue else NONE, t(mutex["hand p50"]) if mutex else NONE])
    startup = got.get("startup")
    rows.append(["start-up, exec to the first prompt (≤ 20 ms)", "`/bin/true` spawned the same way",
                 ratio(div(startup[0][1], startup[1])) if startup else NONE,
                 spread(startup[0]) if startup else NONE, t(startup[1]) if startup else NONE])
    rss = got.get("rss")
    rows.append(["resident memory per pending 100-byte message (≤ 250 B)", "the layout's 176 B",
                 ratio(div(rss[0][1], 176)) if rss else NONE,
                 " / ".join(f"{x:.0f} B" for x in rss[0]) if rss else NONE, "176 B"])
    idle = got.get("idle")
    rows.append(["idle CPU at the prompt, over 5 s", "the target, 1 ms/s",
                 ratio(idle[0]) if idle else NONE, f"{idle[0]:.3f} ms/s" if idle else NONE,
                 "1 ms/s"])
    accept = got.get("accept")
    rows.append(["100,000 piped messages accepted (< 1 s)", "the target, 1 s",
                 ratio(accept[0][1]) if accept else NONE, spread(accept[0]) if accept else NONE,
                 "1 s"])
    drain = got.get("drain")
    rows.append(["drain rate after the quit word (≥ 0.99)", "the ceiling, 10/s",
                 f"{drain[0]:.4f}" if drain else NONE,
                 f"{t(drain[3])} per delivery" if drain else NONE, "100 ms per delivery"])
    synced = delivery(report).get("drain")
    rows.append(["drain rate, default saver (write + fdatasync each) (≥ 0.995)", "the ceiling, 10/s",
                 f"{synced[2]:.4f}" if synced else NONE,
                 f"{synced[0]} deliveries in {synced[1]:.3f} s" if synced else NONE,
                 f"{synced[0]} in {synced[0] / 10:.3f} s" if synced else NONE])
    return PAIR_HEADER, rows


def table_delivery(report):
    got = delivery(report)
    header = ["contender", "met", "met p50", "met p99.9", "hand-over p50", "hand-over p99.9",
              "all saves p99.9"]
    rows = []
    for label, key in (("save queue", "queue"), ("plain `std::mutex` (the floor)", "mutex"),
                       ("former 5 ms polling", "polling")):
        c = got.get(key)
        if c is None:
            rows.append([label] + [NONE] * 6)
            continue
        rows.append([label, str(c["met"]), t(c["met p50"]),
                     f"{t(c['met p99.9'])} ({ratio(c['met p99.9 ratio'])})",
                     f"{t(c['hand p50'])} ({ratio(c['hand p50 ratio'])})",
                     f"{t(c['hand p99.9'])} ({ratio(c['hand p99.9 ratio'])})", t(c["all p99.9"])])
    return header, rows


def table_line(report):
    got = line_bench(report)
    header = ["figure", "floor or peer", "ratio", "measured", "its floor or peer"]
    r = got.get("ratio")
    rows = [["file saver's `Save` of a 10 MiB line (≤ 1.3×)", "write + fdatasync of the same bytes",
             ratio(r[0]) if r else NONE, spread(got.get("save")), spread(got.get("floor"))]]
    for label, key in (("escape alone, 10 MiB plain ASCII", "plain"),
                       ("escape alone, 10 MiB of UTF-8 words among ASCII", "utf8"),
                       ("escape alone, 10 MiB, a tab every 64 bytes", "tabs")):
        v = got.get(key)
        rows.append([label, "none", NONE, f"{v:.3f} ns a byte" if v is not None else NONE, NONE])
    for label, key in (("peak memory, one 300 MB line, plain ASCII (≤ 4×)", "peak plain"),
                       ("peak memory, one 300 MB line, a tab every 64 bytes (≤ 4×)", "peak tabs")):
        v = got.get(key)
        floor = got.get("peak floor")
        rows.append([label, "the line", ratio(v[1]) if v else NONE,
                     f"{v[0]:.0f} MB" if v else NONE,
                     f"300 MB (a 1-byte line: {floor:.1f} MB)" if floor else "300 MB"])
    return header, rows


def table_file(report):
    header, rows = table_line(report)
    synced = delivery(report).get("drain")
    return header, rows[:1] + [[
        "drain rate, write + fdatasync each", "the ceiling, 10/s",
        f"{synced[2]:.4f}" if synced else NONE,
        f"{synced[0]} deliveries in {synced[1]:.3f} s" if synced else NONE,
        f"{synced[0]} in {synced[0] / 10:.3f} s" if synced else NONE]]


def table_sqlite(report):
    got = sqlite(report)
    sp = spool(report)
    save, floor = got.get("save"), got.get("floor")

    def three(v):
        return None if v is None else (v[0], v[1], v[3])

    header = ["figure", "floor or peer", "ratio of the medians", "min / median / max",
              "its floor or peer", "90th percentile"]
    rows = [["the SQLite saver's `Save`, 100 B (`sqlite_cost`)",
             "the same INSERT and write-back by hand, in turns",
             ratio(div(median_of(save), median_of(floor))), spread(three(save)),
             spread(three(floor)), t(save[2]) if save else NONE],
            ["the syslog saver's spooled `Save`, 100 B (`spool_cost`)",
             "the SQLite saver's `Save`, in turns", ratio(div(median_of(sp.get("spooled")),
                                                                median_of(sp.get("sqlite")))),
             spread(sp.get("spooled")), spread(sp.get("sqlite")), NONE]]
    return header, rows


def table_syslog_connections(report):
    got = syslog(report)
    header = ["transport", "peer", "ratio of the medians", "median", "99th percentile", "max"]
    rows = []
    for label, key, peer_label, peer in (
            ("tcp, open connection", "tcp", "none", None),
            ("udp, open connection", "udp", "tcp", "tcp"),
            ("unix, open connection", "unix", "tcp", "tcp"),
            ("tls, open connection", "tls", "tcp", "tcp"),
            ("relp, open connection", "relp", "tcp", "tcp"),
            ("relp+tls, open connection", "relp+tls", "relp", "relp"),
            ("tcp, new connection", "tcp, new connection", "tcp, open", "tcp"),
            ("relp, new connection", "relp, new connection", "tcp, new", "tcp, new connection"),
            ("tls, new handshake", "tls, new handshake", "tcp, new", "tcp, new connection"),
            ("relp+tls, new handshake", "relp+tls, new handshake", "relp, new",
             "relp, new connection")):
        v = got.get(key)
        p = got.get(peer) if peer else None
        rows.append([label, peer_label, ratio(div(v[0] if v else None, p[0] if p else None)),
                     t(v[0]) if v else NONE, t(v[1]) if v else NONE, t(v[2]) if v else NONE])
    return header, rows


def table_syslog_large(report):
    got = syslog(report)
    header = ["transport, message", "floor", "ratio of the medians", "`Save` min / median / max",
              "floor min / median / max"]
    floors = {"tcp": "the same frames in one write", "tls": "the same frames in one `SSL_write`",
              "relp": "the same transactions in one write, every answer read"}
    rows = []
    for transport in ("tcp", "tls", "relp"):
        for size, shown in ((100, "100 B"), (10240, "10 KB"), (1048576, "1 MB")):
            v = got.get((transport, size))
            rows.append([f"{transport}, {shown}", floors[transport],
                         ratio(div(v[0][1], v[1][1])) if v else NONE,
                         spread(v[0]) if v else NONE, spread(v[1]) if v else NONE])
    return header, rows


def table_spool(report):
    got = spool(report)
    n = got.get("backlog") or 10000
    rows = [pair_row("spooled `Save`, server down (≤ 1.2×)", "the SQLite saver's `Save`",
                     got.get("spooled"), got.get("sqlite")),
            pair_row(f"backlog of {n:,} over `tcp://` (≤ 2×)", "`logger`", got.get("tcp"),
                     got.get("logger")),
            pair_row(f"backlog of {n:,} over `relp://` (≤ 3×)", "`logger`", got.get("relp"),
                     got.get("logger"))]
    for count in (1000, 10000, 100000):
        for side in ("tcp", "tls"):
            v = got.get((count, side))
            rows.append(pair_row(f"backlog of {count:,} over `{side}://` (≤ 2×)",
                                 "the same records written, waited for until acknowledged",
                                 v[0] if v else None, v[1] if v else None))
    empty = got.get("empty kB")
    waiting = got.get("waiting kB") or []
    if len(waiting) == 2:
        (small_n, _, small_up), (big_n, big_kb, big_up) = waiting
        cell = f"+{big_up} kB against +{small_up} kB ({(big_up - small_up) / 1024:.2f} MiB more)"
        rows.append([f"VmHWM while {big_n:,} drain, above the empty spool (≤ 1 MiB more)",
                     f"the same with {small_n:,}", ratio(div(big_up, small_up)), cell,
                     f"{empty} kB empty"])
    else:
        rows.append(["VmHWM while 100,000 drain, above the empty spool (≤ 1 MiB more)",
                     "the same with 10,000", NONE, NONE, NONE])
    return PAIR_HEADER, rows


def table_postgresql(report):
    got = postgresql(report)
    rows = [pair_row(f"`Save`, {shown}", "the same INSERT by hand", *(got.get(size) or (None, None)))
            for size, shown in ((47, "47 B"), (10240, "10 KB"), (1048576, "1 MB"))]
    plain, tls = got.get("plain"), got.get("tls")
    rows.append(["a new connection, TLS `verify-full`", "the same without TLS",
                 ratio(div(tls, plain)), t(tls), t(plain)])
    return PAIR_HEADER, rows


def table_nats(report):
    got = nats(report)
    return PAIR_HEADER, [
        pair_row(label, "`js_PublishMsg` by hand, same node", *(got.get(r) or (None, None)))
        for label, r in (("`Save`, one server, `replicas=1`", 1),
                         ("`Save`, three nodes, `replicas=3`", 3))]


def table_journal(report):
    got = journal(report)
    rows = []
    for label, key, peer in (
            ("`Save`, 100 B", (False, 100), "`sd_journal_sendv` by hand"),
            ("`Save`, 64 KiB", (False, 65536), "`sd_journal_sendv` by hand"),
            ("`Save` with `sync=1`, 100 B", (True, 100), "the send and Synchronize by hand"),
            ("`Save` with `sync=1`, 64 KiB", (True, 65536), "the send and Synchronize by hand")):
        rows.append(pair_row(label, peer, *(got.get(key) or (None, None))))
    return PAIR_HEADER, rows


def table_summary(report):
    """One line per figure the pages quote, each the median ratio beside its floor or peer."""
    rows = []
    for name, prefix in (("program", ""), ("line", ""), ("sqlite", ""),
                         ("syslog-large", "syslog `Save` over "),
                         ("spool", "syslog spool: "), ("postgresql", "PostgreSQL "),
                         ("nats", "NATS "), ("journal", "journal ")):
        header, table = TABLES[name](report)
        for row in table:
            if name == "line" and row[1] == "none":
                continue
            rows.append([prefix + row[0]] + row[1:5])
    for row in table_syslog_connections(report)[1]:
        if "new" in row[0]:
            rows.append([f"syslog `Save`, {row[0]}", row[1], row[2], row[3], NONE])
    return PAIR_HEADER, rows


TABLES = {
    "program": table_program,
    "delivery": table_delivery,
    "line": table_line,
    "file": table_file,
    "sqlite": table_sqlite,
    "syslog-connections": table_syslog_connections,
    "syslog-large": table_syslog_large,
    "spool": table_spool,
    "postgresql": table_postgresql,
    "nats": table_nats,
    "journal": table_journal,
    "summary": table_summary,
}


def markdown(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return lines


# --- the pages ----------------------------------------------------------------------------

def regions(lines):
    """(name, first line inside, the end marker's line) of each region; errors as texts."""
    found, errors, open_at = [], [], None
    for number_, line in enumerate(lines):
        start = START.match(line.strip())
        if start:
            if open_at is not None:
                errors.append(f"line {number_ + 1}: a region starts inside another")
            open_at = (start.group(1), number_ + 1)
        elif line.strip() == END:
            if open_at is None:
                errors.append(f"line {number_ + 1}: an end marker without its start")
            else:
                found.append((open_at[0], open_at[1], number_))
                open_at = None
        elif line.strip().startswith("<!-- figures"):
            errors.append(f"line {number_ + 1}: a marker not written as `<!-- figures: NAME -->`")
    if open_at is not None:
        errors.append(f"line {open_at[1]}: region {open_at[0]} has no end marker")
    return found, errors


def cells(line):
    line = line.strip()
    if not (line.startswith("|") and line.endswith("|")):
        return None
    return [c.strip() for c in line[1:-1].split("|")]


def label_shape(label):
    """A row's label with its counts left out: a run with another backlog keeps its shape."""
    return re.sub(r"\d[\d,.]*", "N", label)


class Blank:
    """A report with nothing measured: the shape every table has whatever was measured."""
    def __init__(self):
        self.parts = {"head": ""}

    def tool(self, name):
        return None


def check_region(name, body):
    """Why a region's text is not what the generator writes, or None."""
    if name not in TABLES:
        return f"unknown region {name} (known: {', '.join(sorted(TABLES))})"
    header, rows = TABLES[name](Blank())
    blank = body.index("") if "" in body else len(body)
    if not STATED.match(" ".join(body[:blank])):
        return ("expected the lines that name the run (`One run of `benchmarks/figures.sh "
                "--write` on DATE ...`), a blank line, then the table")
    table = body[blank + 1:]
    if len(table) != 2 + len(rows):
        return f"expected a table of {len(rows)} rows under its header, found {len(table) - 2}"
    if cells(table[0]) != header:
        return f"the header is not | {' | '.join(header)} |"
    if table[1].strip() != "|" + "---|" * len(header):
        return "the line under the header is not the generator's"
    for line, row in zip(table[2:], rows):
        got = cells(line)
        if got is None or len(got) != len(header):
            return f"a row with {len(got or [])} cells, not {len(header)}: {line.strip()}"
        if label_shape(got[0]) != label_shape(row[0]):
            return f"a row labelled {got[0]!r} where {row[0]!r} belongs"
        if not all(got):
            return f"an empty cell in the row {got[0]!r}"
        if "ratio" in header[2] and not re.fullmatch(r"\d+\.\d+×?|—", got[2]):
            return f"the ratio {got[2]!r} in the row {got[0]!r} is not a number"
    return None


def check_lines(path, lines):
    """What is wrong with the regions of one page's lines, and how many regions it has."""
    found, errors = regions(lines)
    failures = [f"{path}: {e}" for e in errors]
    for name, first, end in found:
        why = check_region(name, [line.strip() for line in lines[first:end]])
        if why:
            failures.append(f"{path}:{first}: region {name}: {why}")
    return failures, len(found)


def check(paths):
    failures = []
    seen = 0
    for path in paths:
        got, count = check_lines(path, (ROOT / path).read_text(encoding="utf-8").splitlines())
        failures += got
        seen += count
    if seen == 0:
        failures.append("no figure regions found")
    for failure in failures:
        print(failure, file=sys.stderr)
    if not failures:
        print(f"figures: {seen} regions in {len(paths)} pages have the generator's shape")
    return 1 if failures else 0


SAMPLE_HEAD = """# Figures, one run
date: 2027-01-05 01:07 UTC
commit: d631cd2
cpus: 15, AMD EPYC
kernel: 7.3.0; compiler: c++ (Debian 12.2.0-14) 12.2.0
load average (1, 5, 15 min): 5.74 5.28 5.27

load average at the end: 5.63 5.95 5.55
"""


def self_test():
    """The check passes what write writes and fails each kind of hand edit that breaks it."""
    report = Report(SAMPLE_HEAD)
    page = []
    for name, table in TABLES.items():
        page += ["text", f"<!-- figures: {name} -->"] + textwrap.wrap(report.stated(), WIDTH)
        page += [""]
        page += markdown(*table(report)) + [END]
    at = page.index("<!-- figures: nats -->")
    head = page.index("", at) + 1  # the table's header, under the run's lines and a blank

    def replaced(index, old, new):
        edited = list(page)
        assert old in edited[index], (index, old)
        edited[index] = edited[index].replace(old, new, 1)
        return edited

    first, second, end = head + 2, head + 3, head + 4
    edits = [
        ("a row dropped", page[:first] + page[second:]),
        ("a row added", page[:second] + [page[second]] + page[second:]),
        ("a header cell renamed", replaced(head, "floor or peer", "peer")),
        ("the separator cut short", replaced(head + 1, "---|", "")),
        ("a row relabelled", replaced(first, "one server", "a server")),
        ("a ratio made a word", replaced(first, "| — |", "| fast |")),
        ("a cell emptied", replaced(first, "| — |", "| |")),
        ("a cell split", replaced(second, "| — |", "| — | — |")),
        ("the run's lines dropped", page[:at + 1] + page[head - 1:]),
        ("the run's date cut", replaced(at + 1, "on 2027-01-05", "on a day")),
        ("the end marker dropped", page[:end] + page[end + 1:]),
        ("a region inside another", page[:at + 1] + [page[at]] + page[at + 1:]),
        ("an unknown region", replaced(at, "nats", "natz")),
        ("a misspelt marker", replaced(at, "<!-- figures: ", "<!-- figures ")),
    ]
    failed = []
    good, count = check_lines("sample", page)
    if good or count != len(TABLES):
        failed.append(f"the generator's own page fails: {good}")
    for what, lines in edits:
        if not check_lines("sample", lines)[0]:
            failed.append(f"not caught: {what}")
    for failure in failed:
        print(failure, file=sys.stderr)
    if not failed:
        print(f"figures: the check caught all {len(edits)} edits")
    return 1 if failed else 0


def write(report_path, note, paths):
    report = Report(pathlib.Path(report_path).read_text(encoding="utf-8", errors="replace"))
    report.note = note
    stated = report.stated()
    written = 0
    for path in paths:
        file = ROOT / path
        lines = file.read_text(encoding="utf-8").splitlines()
        found, errors = regions(lines)
        if errors:
            raise SystemExit(f"{path}: {errors[0]}")
        for name, first, end in reversed(found):
            if name not in TABLES:
                raise SystemExit(f"{path}:{first}: unknown region {name}")
            # A region inside a list item keeps the item's indent.
            indent = re.match(r"\s*", lines[first - 1]).group(0)
            width = WIDTH - len(indent)
            body = textwrap.wrap(stated, width, break_on_hyphens=False, break_long_words=False)
            body += [""] + markdown(*TABLES[name](report))
            lines[first:end] = [indent + line if line else "" for line in body]
            written += 1
        file.write_text("\n".join(lines) + "\n", encoding="utf-8")
    print(f"figures: {written} tables rewritten from {report_path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    w = sub.add_parser("write", help="rewrite every marked table from a report of figures.sh")
    w.add_argument("report")
    w.add_argument("--note", default="", help="a sentence stated after the load")
    c = sub.add_parser("check", help="each marked table has the generator's shape")
    c.add_argument("pages", nargs="*", help="the pages (relative to the root), all by default")
    sub.add_parser("self-test", help="the check fails each kind of edit that breaks a table")
    args = parser.parse_args()
    if args.command == "write":
        write(args.report, args.note, PAGES)
        return 0
    if args.command == "self-test":
        return self_test()
    return check(args.pages or PAGES)


if __name__ == "__main__":
    sys.exit(main())
