#!/bin/sh
# Starts a private nats-server with JetStream, then a three-node cluster, in a temporary
# folder on 127.0.0.1 (client ports from BASE, 34221 unless given as $2), and runs nats_bench
# against each: the NATS saver's Save beside js_PublishMsg by hand. Needs nats-server and curl.
#   benchmarks/nats_cost.sh [build folder, build-bench] [base port]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-bench}
base=${2:-34221}
work=$(mktemp -d)
pids=""
stop() {
    for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
    # Each server gets 10 s to stop on its own, then is killed: the script never hangs here.
    for pid in $pids; do
        tries=0
        while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
        kill -KILL "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap stop EXIT INT TERM

# node NAME CLIENT HTTP ROUTE ROUTES: one node's config, started; ROUTES empty for one alone.
node() {
    {
        echo "server_name: $1"
        echo "listen: 127.0.0.1:$2"
        echo "http: 127.0.0.1:$3"
        echo "jetstream { store_dir: \"$work/$1\" }"
        [ -z "$5" ] || printf 'cluster {\n name: c1\n listen: 127.0.0.1:%s\n routes: [%s]\n}\n' "$4" "$5"
    } >"$work/$1.conf"
    nats-server -c "$work/$1.conf" -l "$work/$1.log" &
    pids="$pids $!"
}
healthy() {
    for port in "$@"; do
        tries=0
        until curl -sf "http://127.0.0.1:$port/healthz" >/dev/null; do
            tries=$((tries + 1))
            [ "$tries" -lt 300 ] || { echo "nats_cost: no healthy server on $port" >&2; exit 1; }
            sleep 0.1
        done
    done
}

status=0
node one "$base" $((base + 100)) "" ""
healthy $((base + 100))
"$build"/benchmarks/nats_bench "127.0.0.1:$base" ONE 1 || status=1

routes="nats-route://127.0.0.1:$((base + 201)),nats-route://127.0.0.1:$((base + 202)),nats-route://127.0.0.1:$((base + 203))"
for i in 1 2 3; do
    node "n$i" $((base + i)) $((base + 100 + i)) $((base + 200 + i)) "$routes"
done
healthy $((base + 101)) $((base + 102)) $((base + 103))
# Both contenders on the same node: given the three, each client picks one at random, and a
# saver on the stream leader's node against a hand publisher one hop away (or the reverse)
# measured the hop, 1.00x in one run and 1.35x in the next.
"$build"/benchmarks/nats_bench "127.0.0.1:$((base + 1))" THREE 3 || status=1
exit $status
