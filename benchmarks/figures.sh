#!/usr/bin/env bash
# Every measurement the pages quote, from one run, into one report: the machine and its load
# first (and the load again at the end), then each tool's whole output under its command.
# Builds what it runs: the ci tree (syslog_cost and spool_cost come with the tests) and the
# benchmarks tree, both with the default hardening flags. As root for the journal; a tool whose
# server or library is missing is reported as skipped, not as a failure.
# With --write the report goes to benchmarks/figures-DATE.txt and benchmarks/figures.py then
# rewrites every marked table of benchmarks/README.md and of the saver pages from it; --note
# adds a sentence about the machine's state beside each table (who else was loading it).
#   benchmarks/figures.sh [--write] [--note TEXT] [report file, figures.txt]
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
write=no
note=""
while [ $# -gt 0 ]; do
    case $1 in
    --write) write=yes; shift ;;
    --note) note=${2:?figures.sh: --note needs a text}; shift 2 ;;
    -*) echo "usage: benchmarks/figures.sh [--write] [--note TEXT] [report file]" >&2; exit 2 ;;
    *) break ;;
    esac
done
if [ "$write" = yes ]; then
    default=benchmarks/figures-$(date -u +%Y-%m-%d).txt
else
    default=figures.txt
fi
report=$(realpath -m "${1:-$default}")
jobs=${JOBS:-4}

machine() {
    echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
    echo "cpus: $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
    echo "kernel: $(uname -r); compiler: $(c++ --version | head -1)"
    echo "load average (1, 5, 15 min): $(cut -d' ' -f1-3 /proc/loadavg)"
}

# run TITLE COMMAND...: the command and its output, and how it ended.
run() {
    local title=$1
    shift
    {
        echo
        echo "## $title"
        echo "\$ $*"
        echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
    } >>"$report"
    "$@" >>"$report" 2>&1
    echo "exit status: $?" >>"$report"
}

skip() { printf '\n## %s\nskipped: %s\n' "$1" "$2" >>"$report"; }

cmake --preset ci >/dev/null && cmake --build build-ci --parallel "$jobs" >/dev/null ||
    { echo "figures.sh: the ci build failed" >&2; exit 1; }
cmake --preset benchmarks >/dev/null && cmake --build build-benchmarks --parallel "$jobs" >/dev/null ||
    { echo "figures.sh: the benchmarks build failed" >&2; exit 1; }

# The machine and its load once the builds are done: the load stated is the measurements'.
{
    echo "# Figures, one run"
    machine
} >"$report"
grep -m1 'CMAKE_CXX_FLAGS_RELEASE:' build-benchmarks/CMakeCache.txt >>"$report"
echo "hardening: $(grep -m1 '^APP_HARDENING:' build-benchmarks/CMakeCache.txt)" >>"$report"

run "save_bench" build-benchmarks/benchmarks/save_bench --benchmark_color=false
run "measure.py" python3 benchmarks/measure.py build-benchmarks
run "line_bench" build-benchmarks/benchmarks/line_bench "$PWD/build-benchmarks"
run "long_line.py" python3 benchmarks/long_line.py build-benchmarks
run "delivery_bench" build-benchmarks/benchmarks/delivery_bench
if [ -x build-benchmarks/benchmarks/sqlite_cost ]; then
    run "sqlite_cost" build-benchmarks/benchmarks/sqlite_cost
else skip sqlite_cost "built without SQLite"; fi
run "syslog_cost" build-ci/syslog_cost
if [ -x build-ci/spool_cost ]; then
    run "spool_cost" build-ci/spool_cost
else skip spool_cost "built without SQLite"; fi
if [ -x build-benchmarks/benchmarks/postgresql_cost ] && [ -x /usr/lib/postgresql/15/bin/initdb ]; then
    run "postgresql_cost" benchmarks/postgresql_cost.sh build-benchmarks
else skip postgresql_cost "no libpq or no PostgreSQL 15"; fi
if [ -x build-benchmarks/benchmarks/nats_bench ] && command -v nats-server >/dev/null; then
    run "nats_cost" benchmarks/nats_cost.sh build-benchmarks
else skip nats_cost "no libnats or no nats-server"; fi
if [ -x build-benchmarks/benchmarks/journal_cost ] && [ "$(id -u)" -eq 0 ]; then
    run "journal_cost" benchmarks/journal.sh build-benchmarks
else skip journal_cost "no libsystemd, or not root"; fi

{
    echo
    echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
} >>"$report"
echo "figures.sh: report in $report"
if [ "$write" = yes ]; then
    python3 benchmarks/figures.py write "$report" --note "$note" &&
        python3 benchmarks/figures.py check
fi
