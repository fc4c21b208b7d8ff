#!/usr/bin/env bash
# Runs journal_cost against a journald of its own: in a private mount namespace with a fresh
# folder bound over /run, so that the host's journal is untouched. As root.
#   benchmarks/journal.sh BUILD_DIR [count]
set -euo pipefail
build=$(realpath "${1:?usage: benchmarks/journal.sh BUILD_DIR [count]}")
count=${2:-5000}
[ "$(id -u)" -eq 0 ] || { echo "journal.sh: needs root (a mount namespace of its own)" >&2; exit 1; }
exec timeout 600 unshare --mount --propagation private bash -s "$build" "$count" <<'INNER'
set -euo pipefail
run=$(mktemp -d /tmp/journal-bench.XXXXXX)
mount --bind "$run" /run
mkdir -p /run/systemd/journald.conf.d
# Drop-ins in /run are read; RateLimitBurst=0: every entry is kept, as in the tests.
printf '[Journal]\nStorage=volatile\nRateLimitBurst=0\nReadKMsg=no\n' >/run/systemd/journald.conf.d/bench.conf
SYSTEMD_LOG_TARGET=console /lib/systemd/systemd-journald >"$run/journald.out" 2>&1 &
journald=$!
for _ in $(seq 1 250); do journalctl --sync 2>/dev/null && break; sleep 0.02; done
status=0
"$1/benchmarks/journal_cost" "$2" || status=$?
kill -TERM "$journald"
wait "$journald" || true
umount /run
rm -rf "$run"
exit "$status"
INNER
